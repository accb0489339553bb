// `backup-ov backup --system CODE` and `backup --all` as processes: against the
// application-server simulator, the Firebird test server, a fresh central database and,
// for the uploads, the harness's FTP and sftp servers.

#include "app/commands/CommandSite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

using t::BackupCommandTest;
using t::BackupUploadTest;

TEST_F(BackupCommandTest, BacksUpTheSystemAndEndsWithZero) {
    const Execucao r = backup(QStringLiteral("3"));
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString() << log().toStdString();
    // The run log came out as it went.
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Preparando para gerar o backup...")))
        << r.saida.toStdString();
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Backup restaurado com sucesso.")));
    const QStringList arquivos = bkp();
    ASSERT_EQ(arquivos.size(), 1) << arquivos.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(arquivos[0].startsWith(QStringLiteral("GESTAO_")));
    EXPECT_TRUE(arquivos[0].endsWith(QStringLiteral(".FBK.zip")));
    EXPECT_TRUE(r.erro.contains(arquivos[0])) << r.erro.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir_ + QStringLiteral("/programa/log_GESTÃO.txt")) ||
                QFileInfo::exists(dir_ + QStringLiteral("/programa/log_Gestão.txt")))
        << QDir(dir_ + QStringLiteral("/programa"))
               .entryList()
               .join(QLatin1Char(' '))
               .toStdString();
    // A command records no session.
    EXPECT_EQ(banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt(), 0);
    EXPECT_FALSE(log().contains(t::firebirdPassword()));
    EXPECT_FALSE(r.saida.contains(t::firebirdPassword()));
}

// A first backup on a fresh site, under a umask that opens everything and under the usual
// one: the program folder, dados.ini, the logs, the backup folder and the archive are
// closed to other local users.
TEST_F(BackupCommandTest, WhatTheCommandCreatesIsClosedToOthersWhateverTheUmask) {
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        QDir(dir_ + QStringLiteral("/programa")).removeRecursively();
        QDir(dir_ + QStringLiteral("/bancos/BKP")).removeRecursively();
        const mode_t antes = ::umask(mascara);
        const Execucao r = backup(QStringLiteral("3"));
        ::umask(antes);
        ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString();

        const QString programa = dir_ + QStringLiteral("/programa");
        QStringList caminhos = {programa, programa + QStringLiteral("/dados.ini"),
                                dir_ + QStringLiteral("/bancos/BKP")};
        for (const QString& f : QDir(programa).entryList(QDir::Files | QDir::Hidden)) {
            caminhos << programa + QLatin1Char('/') + f;
        }
        for (const QString& f : bkp()) {
            caminhos << dir_ + QStringLiteral("/bancos/BKP/") + f;
        }
        EXPECT_TRUE(caminhos.contains(programa + QStringLiteral("/LOG_ViruvuRaz.txt")))
            << caminhos.join(QLatin1Char(' ')).toStdString();
        for (const QString& c : caminhos) {
            SCOPED_TRACE(c.toStdString());
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(c).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << (st.st_mode & 07777);
        }
    }
}

// A site updated from a version that made its files with the umask's mode: at the start
// the files the agent keeps in its program folder, and the folder, are closed to other
// users, one program-log line each; a link is not followed and other files stay as they
// are.
TEST_F(BackupCommandTest, FilesAnOlderVersionLeftOpenAreClosedAtTheStart) {
    const QString programa = dir_ + QStringLiteral("/programa");
    const QString fora = dir_ + QStringLiteral("/fora.txt");
    QDir().mkpath(programa);
    t::writeFile(fora, QStringLiteral("de outro programa"));
    const QStringList abertos = {QStringLiteral("dados.ini"), QStringLiteral("LOG_ViruvuRaz.txt"),
                                 QStringLiteral("envio_autom_pendente.jsonl"),
                                 QStringLiteral("logdir.bkp"), QStringLiteral("log_Antigo.txt")};
    for (const QString& f : abertos) {
        t::writeFile(programa + QLatin1Char('/') + f, QString());
    }
    t::writeFile(programa + QStringLiteral("/outro.txt"), QStringLiteral("x"));
    ASSERT_EQ(::symlink(QFile::encodeName(fora).constData(),
                        QFile::encodeName(programa + QStringLiteral("/known_hosts")).constData()),
              0);
    for (const QString& f : abertos + QStringList{QStringLiteral("outro.txt")}) {
        ::chmod(QFile::encodeName(programa + QLatin1Char('/') + f).constData(), 0644);
    }
    ::chmod(QFile::encodeName(fora).constData(), 0644);
    ::chmod(QFile::encodeName(programa).constData(), 0755);

    const mode_t antes = ::umask(022);
    const Execucao r = backup(QStringLiteral("3"));
    ::umask(antes);
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();

    const auto modo = [](const QString& c) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(c).constData(), &st), 0) << c.toStdString();
        return st.st_mode & 07777;
    };
    const QString texto = log();
    for (const QString& f : abertos) {
        const QString c = programa + QLatin1Char('/') + f;
        EXPECT_EQ(modo(c), 0600u) << f.toStdString();
        EXPECT_EQ(texto.count(c + QStringLiteral(" (modo 0644 para 0600)")), 1)
            << f.toStdString() << texto.toStdString();
    }
    // The program folder may be shared with other programs (the executable's): kept.
    EXPECT_EQ(modo(programa), 0755u);
    EXPECT_EQ(modo(programa + QStringLiteral("/outro.txt")), 0644u);
    EXPECT_EQ(modo(fora), 0644u);
    EXPECT_EQ(texto.count(QStringLiteral("Acesso de outros usuários retirado")), 5)
        << texto.toStdString();

    // Once closed, a later start has nothing to say.
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0);
    EXPECT_EQ(log().count(QStringLiteral("Acesso de outros usuários retirado")), 5);
}

TEST_F(BackupCommandTest, RefusesWhileTheAgentRuns) {
    t::AgenteEmExecucao agente({QStringLiteral("--config"), ini_, QStringLiteral("--headless")},
                               ambiente());
    ASSERT_TRUE(agente.esperaExecucao(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt")))
        << log().toStdString();

    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("O programa já está em execução.")))
        << r.erro.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
}

TEST_F(BackupCommandTest, ACodeWithoutAVisibleSystemEndsWithTwo) {
    for (const char* codigo : {"4", "99"}) {
        const Execucao r = backup(QString::fromLatin1(codigo));
        EXPECT_EQ(r.codigo, 2) << codigo << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("nenhum sistema selecionado")))
            << r.erro.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
    const Execucao invalido = backup(QStringLiteral("três"));
    EXPECT_EQ(invalido.codigo, 2);
}

TEST_F(BackupCommandTest, AnUnreachableDatabaseEndsWithOne) {
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n").arg(
                     t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do GESTÃO")) ||
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do Gestão")))
        << r.saida.toStdString();
}

TEST_F(BackupUploadTest, UploadsByFtpAndSftpAndReportsEachUpload) {
    const struct {
        int tipo;
        const char* nome;
    } casos[] = {{0, "ftp"}, {1, "sftp"}};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        banco_.execute(
            QStringLiteral(
                "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 1, TIPO_ENVIO_FTP = ?"),
            {caso.tipo});
        QDir(dir_ + QStringLiteral("/bancos/BKP")).removeRecursively();
        const Execucao r = backup(QStringLiteral("3"));
        ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString()
                               << log().toStdString();
        EXPECT_TRUE(r.saida.contains(QStringLiteral("Enviando o banco para Orvane Sistemas.")));
        const QStringList arquivos = bkp();
        ASSERT_EQ(arquivos.size(), 1);
        const QString remoto =
            arquivos[0].chopped(QStringLiteral(".FBK.zip").size()) + QStringLiteral("_FBK.zip");
        const QString raiz = caso.tipo == 0 ? raizFtp_ : raizSftp_;
        const QString pasta = raiz + base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/");
        EXPECT_EQ(t::readFile(pasta + remoto).toUtf8(),
                  t::readFile(dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0]).toUtf8())
            << (pasta + remoto).toStdString();
        QFile enviado(pasta + remoto);
        EXPECT_EQ(enviado.size(),
                  QFileInfo(dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0]).size());

        const db::SqlResult rel = relatorios();
        ASSERT_GE(rel.rowCount(), 1);
        const int ultima = rel.rowCount() - 1;
        EXPECT_EQ(rel.value(ultima, QStringLiteral("corrompido")).toInt(), 0);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("nome_arquivo")).toString(), remoto);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("id_sistema")).toInt(), 3);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("nome_pasta")).toString(),
                  base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/"));
        EXPECT_EQ(rel.value(ultima, QStringLiteral("tamanho_banco")).toLongLong(), enviado.size());
        EXPECT_EQ(rel.value(ultima, QStringLiteral("ip_externo")).toString(),
                  QStringLiteral("127.0.0.1"));
    }
    EXPECT_EQ(relatorios().rowCount(), 2);
}

TEST_F(BackupUploadTest, AFailedUploadIsReportedWithStatusTwoAndEndsWithOne) {
    db::MySqlConnection c;
    central_.connect(c);
    c.execute(QStringLiteral("UPDATE bkp_config SET porta_ftp = '1'"));
    banco_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 0"));
    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("mas envio falhou"))) << r.erro.toStdString();
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 1);
    EXPECT_EQ(rel.value(0, QStringLiteral("corrompido")).toInt(), 2);
    // Without the local copy, the archive that was not sent stays.
    EXPECT_EQ(bkp().size(), 1);
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Error!! Não conectou :")))
        << r.saida.toStdString();
}

// An entity name of blanks, or with a line feed, is no remote folder: the upload is refused
// before any connection, with the name shown on one line, and reported with status 2 and
// no folder; nothing reaches either server.
TEST_F(BackupUploadTest, AnEntityOfBlanksOrWithALineFeedIsRefusedBeforeTheUpload) {
    const struct {
        const char* caso;
        const char* sql; // the ENTIDADEFTP value
        const char* mostrado;
        int tipo;
    } casos[] = {
        {"blanks, FTP", "'   '", "'   '", 0},
        {"a line feed, SFTP", "'E' || ASCII_CHAR(10) || '1'", "'E\\x0A1'", 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = "
                                      "0, TIPO_ENVIO_FTP = %1, ENTIDADEFTP = %2")
                           .arg(c.tipo)
                           .arg(QString::fromUtf8(c.sql)));
        const int antes = relatorios().rowCount();
        const Execucao r = backup(QStringLiteral("3"));
        EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
        const QString texto = QStringLiteral("O nome de entidade %1 não pode ser pasta ou arquivo "
                                             "no servidor: nada foi enviado")
                                  .arg(QString::fromUtf8(c.mostrado));
        EXPECT_TRUE(r.saida.contains(texto)) << r.saida.toStdString();
        EXPECT_TRUE(log().contains(texto));
        const db::SqlResult rel = relatorios();
        ASSERT_EQ(rel.rowCount(), antes + 1);
        EXPECT_EQ(rel.value(antes, QStringLiteral("corrompido")).toInt(), 2);
        EXPECT_EQ(rel.value(antes, QStringLiteral("nome_pasta")).toString(), QString());
    }
    EXPECT_FALSE(QFileInfo::exists(raizFtp_ + base_));
    EXPECT_EQ(QDir(raizSftp_ + base_).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList());
}

TEST_F(BackupUploadTest, BackupAllRunsEverySelectedSystemAndFailsWhenOneFails) {
    // A second good system and an unreachable one.
    const QString folha = dir_ + QStringLiteral("/bancos/FOLHA.FDB");
    {
        db::FbConnection app;
        app.setParams(t::firebirdParams(t::firebirdLocation(folha)));
        app.createDatabase();
        app.close();
    }
    banco_.execute(QStringLiteral(
        "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (5, 'Folha Nova', 1)"));
    banco_.execute(
        QStringLiteral("INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (6, 'Sumido', 1)"));
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n5=%2\n6=%3\n")
                     .arg(t::firebirdLocation(gestao_), t::firebirdLocation(folha),
                          t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    banco_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 1, TIPO_ENVIO_FTP = 1"));

    const QStringList todos = {QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                               QStringLiteral("--all")};
    const Execucao r = t::executaAgente(todos, ambiente(), {}, 300000);
    ASSERT_NE(r.codigo, -1) << "did not end within five minutes";
    const QString erro = r.erro;
    EXPECT_EQ(r.codigo, 1) << erro.toStdString();
    EXPECT_TRUE(erro.contains(QStringLiteral("6 SUMIDO: banco inacessível"))) << erro.toStdString();
    EXPECT_EQ(bkp().size(), 2);
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 2);
    QList<int> sistemas;
    for (int i = 0; i < rel.rowCount(); ++i) {
        EXPECT_EQ(rel.value(i, QStringLiteral("corrompido")).toInt(), 0);
        sistemas << rel.value(i, QStringLiteral("id_sistema")).toInt();
    }
    EXPECT_EQ(sistemas, (QList<int>{3, 5}));

    // Without the unreachable one, the run succeeds.
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 0 WHERE CODIGO = 6"));
    const Execucao bom = t::executaAgente(todos, ambiente(), {}, 300000);
    EXPECT_EQ(bom.codigo, 0) << bom.erro.toStdString();
    EXPECT_EQ(relatorios().rowCount(), 4);
}
