// What the FTP session adds to the shared behaviour (RemoteServer_itest.cpp), against the
// harness FTP server: the group's base folder is walked from the server's root, its
// missing levels made, whatever folder the session was in.

#include "common/Pump.h"
#include "support/TestEnv.h"
#include "transfer/FtpRemoteServer.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

TEST(ServidorFtp, TheBaseFolderIsWalkedFromTheRootAndItsMissingLevelsMade) {
    const QString raiz = t::testRoot() + QLatin1Char('/') +
                         t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
    const QString nome =
        QStringLiteral("base-") + QUuid::createUuid().toString(QUuid::Id128).left(10);
    GrupoFtp g;
    g.conexaoPassiva = true;
    g.host = t::setting(QStringLiteral("Ftp"), QStringLiteral("Host"));
    g.porta = t::setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
    g.usuario = t::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario"));
    g.senha = t::setting(QStringLiteral("Ftp"), QStringLiteral("Senha"));
    g.caminho = QLatin1Char('\\') + nome + QStringLiteral("//a b\\c/");
    ServidorFtp s(g);
    ASSERT_TRUE(runPumping([&] { return s.conecta(); }).conectado());
    runPumping([&] {
        EXPECT_TRUE(s.entraBase());
        EXPECT_EQ(s.pastaAtual(), QLatin1Char('/') + nome + QStringLiteral("/a b/c"));
        s.entraOuCriaPasta(QStringLiteral("d"));
        // Again, from below the base: back to the same folder.
        EXPECT_TRUE(s.entraBase());
        EXPECT_EQ(s.pastaAtual(), QLatin1Char('/') + nome + QStringLiteral("/a b/c"));
        s.desconecta();
    });
    EXPECT_TRUE(QFileInfo(raiz + QLatin1Char('/') + nome + QStringLiteral("/a b/c/d")).isDir());
    QDir(raiz + QLatin1Char('/') + nome).removeRecursively();
}
