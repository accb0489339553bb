// The record of the puts that may be resumed: its file is the agent's own and never
// trusted beyond what it holds.

#include "support/TestEnv.h"
#include "transfer/ResumableUploads.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;

namespace {

EnvioRetomavel envio(const QString& nome, const QString& local) {
    return {QStringLiteral("sftp://u@h:22"),
            QStringLiteral("/base/2026/03/S/E"),
            nome,
            local,
            5,
            1000,
            QByteArray(32, 'a')};
}

mode_t modo(const QString& arquivo) {
    struct stat st {};
    return ::stat(QFile::encodeName(arquivo).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Written 0600 whatever the umask; an entry is found for its own server, folder and name
// only, replaced by a newer one of the same put, and gone once dropped.
TEST(EnviosRetomaveis, EachPutHasOneEntryInAPrivateFile) {
    const QString dir = test::scratchDir(QStringLiteral("retomaveis"));
    const QString local = dir + QStringLiteral("/A.zip");
    test::writeFile(local, "12345");
    EnviosRetomaveis r(dir + QStringLiteral("/envios_retomaveis.json"));
    const mode_t antes = ::umask(0);
    r.grava(envio(QStringLiteral("A.zip"), local));
    ::umask(antes);
    EXPECT_EQ(modo(r.arquivo()), 0600u);

    EnvioRetomavel novo = envio(QStringLiteral("A.zip"), local);
    novo.modificadoEmMs = 2000;
    r.grava(novo);
    ASSERT_TRUE(r.procura(novo.servidor, novo.pasta, QStringLiteral("A.zip")));
    EXPECT_EQ(r.procura(novo.servidor, novo.pasta, QStringLiteral("A.zip"))->modificadoEmMs, 2000);
    EXPECT_FALSE(r.procura(QStringLiteral("ftp://u@h:21"), novo.pasta, QStringLiteral("A.zip")));
    EXPECT_FALSE(r.procura(novo.servidor, QStringLiteral("/base"), QStringLiteral("A.zip")));
    EXPECT_EQ(r.pendentes(novo.servidor, novo.pasta), QStringList{QStringLiteral("A.zip")});

    r.remove(novo.servidor, novo.pasta, QStringLiteral("A.zip"));
    EXPECT_FALSE(r.procura(novo.servidor, novo.pasta, QStringLiteral("A.zip")));
}

// A record that is damaged, of another format, or not a regular file holds nothing (a put
// then starts from the first byte); an entry whose archive is gone leaves at the next
// write and is no pending put meanwhile.
TEST(EnviosRetomaveis, WhatCannotBeTrustedHoldsNothing) {
    const QString dir = test::scratchDir(QStringLiteral("retomaveis"));
    const QString arquivo = dir + QStringLiteral("/envios_retomaveis.json");
    const QString local = dir + QStringLiteral("/A.zip");
    test::writeFile(local, "12345");
    const EnvioRetomavel e = envio(QStringLiteral("A.zip"), local);
    for (const QByteArray& conteudo :
         {QByteArray("{\"versao\": 1, \"envios\": [{\"nome\": "), QByteArray("[]"),
          QByteArray("{\"versao\": 2, \"envios\": []}"),
          QByteArray("{\"versao\": 1, \"envios\": [{\"servidor\": \"sftp://u@h:22\", "
                     "\"pasta\": \"/base/2026/03/S/E\", \"nome\": \"A.zip\", "
                     "\"arquivoLocal\": \"/x\", \"tamanho\": \"5\", \"modificadoEmMs\": \"1\", "
                     "\"md5\": \"curto\"}]}")}) {
        SCOPED_TRACE(conteudo.toStdString());
        test::writeFile(arquivo, conteudo);
        EXPECT_FALSE(EnviosRetomaveis(arquivo).procura(e.servidor, e.pasta, e.nome));
    }
    QFile::remove(arquivo);
    ASSERT_EQ(::mkfifo(QFile::encodeName(arquivo).constData(), 0600), 0);
    EXPECT_FALSE(EnviosRetomaveis(arquivo).procura(e.servidor, e.pasta, e.nome));
    QFile::remove(arquivo);

    EnviosRetomaveis r(arquivo);
    r.grava(e);
    r.grava(envio(QStringLiteral("B.zip"), dir + QStringLiteral("/B.zip"))); // never existed
    EXPECT_FALSE(r.procura(e.servidor, e.pasta, QStringLiteral("B.zip")));
    QFile::remove(local);
    EXPECT_EQ(r.pendentes(e.servidor, e.pasta), QStringList());
    EXPECT_TRUE(test::readFile(arquivo).contains(QStringLiteral("A.zip")));
    const QString outro = dir + QStringLiteral("/C.zip");
    test::writeFile(outro, "12345");
    r.grava(envio(QStringLiteral("C.zip"), outro));
    EXPECT_FALSE(test::readFile(arquivo).contains(QStringLiteral("A.zip")));
    EXPECT_TRUE(test::readFile(arquivo).contains(QStringLiteral("C.zip")));
}

} // namespace
