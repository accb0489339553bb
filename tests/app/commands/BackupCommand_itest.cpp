// `backup-ov backup --system CODE` and `backup --all` as processes: against the
// application-server simulator, the Firebird test server, a fresh central database and,
// for the uploads, the harness's FTP and sftp servers.

#include "app/commands/CommandSite.h"
#include "support/LoopbackPort.h"
#include "support/SmallDisk.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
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

// The system's stop (SIGTERM) during a one-off backup: the command ends at once, says so,
// and leaves nothing under an archive's final name (the signal no longer kills it outright:
// the agent takes it from its first instruction).
TEST_F(BackupCommandTest, AStopDuringTheBackupEndsTheCommandAtOnceAndSaysSo) {
    aumentaGestao();
    t::AgenteEmExecucao comando({QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                                 QStringLiteral("--system"), QStringLiteral("3")},
                                ambiente());
    QDeadlineTimer prazo(120000);
    while (QDir(dir_ + QStringLiteral("/bancos/BKP"))
               .entryList({QStringLiteral("*.FBK")}, QDir::Files)
               .isEmpty()) {
        ASSERT_FALSE(prazo.hasExpired()) << log().toStdString();
        ASSERT_EQ(comando.processo().state(), QProcess::Running) << comando.erro().toStdString();
        QThread::msleep(20);
    }
    QElapsedTimer relogio;
    relogio.start();
    comando.sinaliza(SIGTERM);
    ASSERT_TRUE(comando.terminou(15000)) << log().toStdString();
    EXPECT_LT(relogio.elapsed(), 10000);
    EXPECT_EQ(comando.codigo(), 1);
    EXPECT_TRUE(comando.erro().contains(QStringLiteral("sinal do sistema")));
    EXPECT_TRUE(bkp().filter(QStringLiteral(".zip")).isEmpty()) << bkp().join(' ').toStdString();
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

// ---- What a run leaves in BKP, and what the next run may take ------------------------------

namespace {

// Every file of BKP, hidden ones too (a run's lock and temporary packs are hidden).
QStringList todosEmBkp(const QString& pasta) {
    return QDir(pasta).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// True when `zip` is a whole archive whose one entry is `entrada`.
bool arquivoInteiro(const QString& zip, const QString& entrada) {
    QProcess lista;
    lista.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), zip});
    lista.waitForFinished(60000);
    QProcess teste;
    teste.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), zip});
    teste.waitForFinished(120000);
    return lista.exitCode() == 0 &&
           QString::fromUtf8(lista.readAllStandardOutput()).trimmed() == entrada &&
           teste.exitStatus() == QProcess::NormalExit && teste.exitCode() == 0;
}

// A run's archives in `nomes`: final names of verified backups.
QStringList arquivosFinais(const QStringList& nomes) {
    return nomes.filter(QRegularExpression(QStringLiteral("^GESTAO_[0-9_]+\\.FBK\\.zip$")));
}

} // namespace

// The site with a database large enough that each stage of a run (backup, test restore,
// packing) lasts long enough to be seen in BKP and to stop or kill the run there.
class BackupGrandeTest : public BackupCommandTest {
protected:
    void SetUp() override {
        BackupCommandTest::SetUp();
        db::FbConnection app;
        app.setParams(t::firebirdParams(t::firebirdLocation(gestao_)));
        app.open();
        app.execute(QStringLiteral("CREATE TABLE MOVIMENTO (ID INTEGER NOT NULL PRIMARY KEY, "
                                   "HISTORICO VARCHAR(300))"));
        app.execute(QStringLiteral(
            "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 150000) DO BEGIN "
            "INSERT INTO MOVIMENTO VALUES (:I, UUID_TO_CHAR(GEN_UUID()) || "
            "UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID()) "
            "|| UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID())); I = I + 1; END END"));
        app.execute(QStringLiteral("CREATE INDEX IX_HISTORICO ON MOVIMENTO (HISTORICO)"));
        app.close();
    }

    QString pastaBkp() const { return dir_ + QStringLiteral("/bancos/BKP"); }

    // Watches BKP (every few milliseconds) until a file whose name matches `sinal` appears
    // (not one of `antes`) or the run ends; each archive under a final name is measured when
    // first seen. The names seen last; empty when the run ended first.
    QStringList esperaEtapa(t::AgenteEmExecucao& run, const QRegularExpression& sinal,
                            std::map<QString, qint64>& primeiroTamanho,
                            const QStringList& antes = {}) {
        QDeadlineTimer prazo(240000);
        while (!prazo.hasExpired() && run.processo().state() != QProcess::NotRunning) {
            const QStringList nomes = todosEmBkp(pastaBkp());
            for (const QString& n : arquivosFinais(nomes)) {
                if (!primeiroTamanho.count(n)) {
                    primeiroTamanho[n] = QFileInfo(pastaBkp() + QLatin1Char('/') + n).size();
                }
            }
            for (const QString& n : nomes.filter(sinal)) {
                if (!antes.contains(n)) {
                    return nomes;
                }
            }
            QThread::msleep(2);
        }
        return {};
    }
};

// A run killed (SIGKILL) at a stage seen in BKP: nothing sat under an archive's final name
// before it was whole, and the next run removes what the killed run could not finish (its
// backup file, its test restore, its temporary pack, its lock) but keeps the archive it had
// verified, the archive of an earlier run and the operator's copy of it.
TEST_F(BackupGrandeTest, ARunKilledAtAnyStageLosesNoVerifiedArchiveToTheNextRun) {
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0) << log().toStdString();
    const QStringList primeiros = arquivosFinais(bkp());
    ASSERT_EQ(primeiros.size(), 1);
    const QString anterior = pastaBkp() + QLatin1Char('/') + primeiros[0];
    const QString copia = anterior + QStringLiteral(".copy");
    ASSERT_TRUE(QFile::copy(anterior, copia));
    const qint64 tamanhoAnterior = QFileInfo(anterior).size();

    const struct {
        const char* etapa;
        const char* sinal;
        bool deixaArquivo; // the killed run's verified archive is there
    } etapas[] = {
        {"during the test restore and the packing", "\\.FBK\\.FDB$", false},
        {"as the archive takes its final name", "^GESTAO_[0-9_]+\\.FBK\\.zip$", true},
    };
    for (const auto& e : etapas) {
        SCOPED_TRACE(e.etapa);
        const QStringList antes = todosEmBkp(pastaBkp());
        std::map<QString, qint64> primeiroTamanho;
        QStringList vistos;
        {
            t::AgenteEmExecucao run({QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                                     QStringLiteral("--system"), QStringLiteral("3")},
                                    ambiente());
            vistos = esperaEtapa(run, QRegularExpression(QString::fromLatin1(e.sinal)),
                                 primeiroTamanho, antes);
            run.sinaliza(SIGKILL);
            run.processo().waitForFinished(10000);
            ASSERT_FALSE(vistos.isEmpty()) << "the run ended before the stage";
        }
        // An archive under its final name was whole from the moment it had that name.
        for (const auto& [nome, tamanho] : primeiroTamanho) {
            if (!antes.contains(nome)) {
                EXPECT_GT(tamanho, 22) << nome.toStdString() << " appeared as an empty zip";
            }
        }
        QStringList deixados = todosEmBkp(pastaBkp());
        for (const QString& n : antes) {
            deixados.removeAll(n);
        }
        const QStringList deixadosFinais = arquivosFinais(deixados);
        for (const QString& n : deixadosFinais) {
            EXPECT_TRUE(arquivoInteiro(pastaBkp() + QLatin1Char('/') + n, n.chopped(4)))
                << n.toStdString();
        }
        if (e.deixaArquivo) {
            EXPECT_EQ(deixadosFinais.size(), 1) << deixados.join(' ').toStdString();
        }

        // The next run.
        const Execucao r = backup(QStringLiteral("3"));
        ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString();
        QStringList depois = todosEmBkp(pastaBkp());
        for (const QString& n : antes + deixadosFinais) {
            EXPECT_TRUE(depois.contains(n)) << n.toStdString() << " was removed";
            depois.removeAll(n);
        }
        // What is left is the new run's archive alone; each file of the killed run that went
        // has its line in the run log (its lock goes without one).
        ASSERT_EQ(depois.size(), 1) << depois.join(' ').toStdString();
        EXPECT_TRUE(
            arquivoInteiro(pastaBkp() + QLatin1Char('/') + depois[0], depois[0].chopped(4)));
        for (const QString& n : deixados) {
            if (!deixadosFinais.contains(n) && !n.endsWith(QLatin1String(".lock"))) {
                EXPECT_TRUE(r.saida.contains(
                    QStringLiteral("Removido arquivo deixado por uma execução anterior: ") +
                    pastaBkp() + QLatin1Char('/') + n))
                    << n.toStdString() << r.saida.toStdString();
            }
        }
    }
    EXPECT_EQ(QFileInfo(anterior).size(), tamanhoAnterior);
    EXPECT_EQ(QFileInfo(copia).size(), tamanhoAnterior);
}

// While a run is alive (here stopped, SIGSTOP, in its test restore), a second run never
// touches its files: with the same program folder it is refused whatever its run-time
// folder (XDG_RUNTIME_DIR); with a program folder of its own on the same database it runs
// beside the first and leaves the first run's files as they are. The first run then ends
// with its verified archive.
TEST_F(BackupGrandeTest, ASecondRunNeverTouchesTheFilesOfALiveRun) {
    t::AgenteEmExecucao primeira({QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                                  QStringLiteral("--system"), QStringLiteral("3")},
                                 ambiente());
    std::map<QString, qint64> tamanhos;
    const QStringList vistos =
        esperaEtapa(primeira, QRegularExpression(QStringLiteral("\\.FBK\\.FDB$")), tamanhos);
    ASSERT_FALSE(vistos.isEmpty()) << "the first run ended before its test restore";
    primeira.sinaliza(SIGSTOP);
    std::map<QString, ino_t> daPrimeira;
    for (const QString& n : todosEmBkp(pastaBkp())) {
        struct stat st {};
        if (::lstat(QFile::encodeName(pastaBkp() + QLatin1Char('/') + n).constData(), &st) == 0) {
            daPrimeira[n] = st.st_ino;
        }
    }

    // The same program folder, another run-time folder: refused.
    QDir().mkpath(dir_ + QStringLiteral("/run2"));
    QProcessEnvironment outro = ambiente();
    outro.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_ + QStringLiteral("/run2"));
    const Execucao recusada =
        t::executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                          QStringLiteral("--system"), QStringLiteral("3")},
                         outro);
    EXPECT_EQ(recusada.codigo, 1);
    EXPECT_TRUE(recusada.erro.contains(QStringLiteral("O programa já está em execução.")))
        << recusada.erro.toStdString() << recusada.saida.toStdString();

    // Another program folder on the same database: it runs, beside the first.
    QString ini = t::readFile(ini_);
    t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("PastaPrograma"),
                  QStringLiteral("programa2"));
    const QString ini2 = dir_ + QStringLiteral("/backup-ov-2.ini");
    t::writeFile(ini2, ini);
    const Execucao segunda =
        t::executaAgente({QStringLiteral("--config"), ini2, QStringLiteral("backup"),
                          QStringLiteral("--system"), QStringLiteral("3")},
                         outro);
    EXPECT_EQ(segunda.codigo, 0) << segunda.erro.toStdString() << segunda.saida.toStdString();

    for (const auto& [nome, inode] : daPrimeira) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(pastaBkp() + QLatin1Char('/') + nome).constData(), &st),
                  0)
            << nome.toStdString() << " of the live run was removed";
        EXPECT_EQ(st.st_ino, inode) << nome.toStdString() << " of the live run was replaced";
    }

    primeira.sinaliza(SIGCONT);
    ASSERT_TRUE(primeira.terminou(240000));
    EXPECT_EQ(primeira.codigo(), 0) << primeira.erro().toStdString();
    const QStringList fim = todosEmBkp(pastaBkp());
    ASSERT_EQ(fim.size(), 2) << fim.join(' ').toStdString();
    for (const QString& n : fim) {
        EXPECT_TRUE(arquivoInteiro(pastaBkp() + QLatin1Char('/') + n, n.chopped(4)))
            << n.toStdString();
    }
}

// A fresh site (no transfer settings ever read) whose central database does not answer: the
// upload cannot start, and the run says why (no transfer settings: the central database did
// not answer) instead of an unexpected error. The verified archive stays, as
// upload_failed, and the next run keeps it beside its own.
TEST_F(BackupCommandTest, AVerifiedArchiveThatWasNotSentOutlivesTheNextRun) {
    banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0"));
    const t::PortaLocal semServidor(false);
    QString ini = t::readFile(ini_);
    t::trocaChave(ini, QStringLiteral("Central"), QStringLiteral("Porta"),
                  QString::number(semServidor.porta()));
    t::writeFile(ini_, ini);

    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_FALSE(r.saida.contains(QStringLiteral("erro inesperado"))) << r.saida.toStdString();
    EXPECT_FALSE(r.erro.contains(QStringLiteral("erro inesperado"))) << r.erro.toStdString();
    EXPECT_TRUE(
        r.saida.contains(QStringLiteral("Não conectou :sem configurações de transferência")))
        << r.saida.toStdString();
    EXPECT_TRUE(r.erro.contains(QStringLiteral("envio falhou (sem configurações de "
                                               "transferência")))
        << r.erro.toStdString();
    const QStringList primeiro = todosEmBkp(dir_ + QStringLiteral("/bancos/BKP"));
    ASSERT_EQ(primeiro.size(), 1) << primeiro.join(' ').toStdString();
    const QString arquivo = dir_ + QStringLiteral("/bancos/BKP/") + primeiro[0];
    EXPECT_TRUE(arquivoInteiro(arquivo, primeiro[0].chopped(4)));
    const qint64 tamanho = QFileInfo(arquivo).size();

    const Execucao s = agente({QStringLiteral("status"), QStringLiteral("--json")});
    const QJsonArray sistemas = QJsonDocument::fromJson(s.saida.toUtf8())
                                    .object()
                                    .value(QStringLiteral("systems"))
                                    .toArray();
    ASSERT_EQ(sistemas.size(), 1) << s.saida.toStdString();
    EXPECT_EQ(sistemas[0].toObject().value(QStringLiteral("outcome")).toString(),
              QStringLiteral("upload_failed"));
    EXPECT_EQ(sistemas[0].toObject().value(QStringLiteral("archive")).toString(), arquivo);

    QThread::sleep(1);
    const Execucao segunda = backup(QStringLiteral("3"));
    EXPECT_EQ(segunda.codigo, 1);
    const QStringList depois = todosEmBkp(dir_ + QStringLiteral("/bancos/BKP"));
    EXPECT_EQ(depois.size(), 2) << depois.join(' ').toStdString();
    EXPECT_TRUE(depois.contains(primeiro[0]));
    EXPECT_EQ(QFileInfo(arquivo).size(), tamanho);
}

// The program folder is full (a tmpfs filled up) and the central database away when the
// report row of an upload that arrived is written: the command keeps trying for a while.
// Room back in that while, the row goes to the outbox and the command says it waits there;
// still no room, the command says the row is lost (exit 1), and `status` shows it.
TEST_F(BackupUploadTest, AReportRowThatCannotBeKeptIsNeverLostSilently) {
    banco_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 0"));
    const QString programa = dir_ + QStringLiteral("/programa");
    const QString caixa = programa + QStringLiteral("/envio_autom_pendente.jsonl");
    const t::PortaLocal semServidor(false);
    const QString iniBom = t::readFile(ini_);
    QString iniSemCentral = iniBom;
    t::trocaChave(iniSemCentral, QStringLiteral("Central"), QStringLiteral("Porta"),
                  QString::number(semServidor.porta()));

    const struct {
        const char* caso;
        bool espacoVolta;
    } casos[] = {{"the room comes back while the command waits", true},
                 {"the folder stays full", false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        t::DiscoPequeno disco(programa, QStringLiteral("1m"));
        ASSERT_TRUE(disco.montado());
        // A run with the central database there: the transfer settings and the state are
        // kept in the program folder.
        t::writeFile(ini_, iniBom);
        ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0) << log().toStdString();
        ASSERT_TRUE(QFileInfo::exists(programa + QStringLiteral("/config_transferencia.json")));

        t::writeFile(ini_, iniSemCentral);
        disco.enche(QStringLiteral("enchimento"));
        t::AgenteEmExecucao run({QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                                 QStringLiteral("--system"), QStringLiteral("3")},
                                ambiente());
        QString saida;
        bool avisou = false;
        while (run.processo().state() != QProcess::NotRunning) {
            run.processo().waitForReadyRead(100);
            saida += run.saida();
            if (!avisou &&
                saida.contains(QStringLiteral("Não foi possível guardar o registro do envio"))) {
                avisou = true;
                if (c.espacoVolta) {
                    QFile::remove(programa + QStringLiteral("/enchimento"));
                }
            }
        }
        saida += run.saida();
        const QString erro = run.erro();
        ASSERT_TRUE(avisou) << saida.toStdString() << erro.toStdString();
        EXPECT_EQ(run.codigo(), 1) << erro.toStdString();
        QStringList linhas = erro.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(linhas.isEmpty());
        const QString ultima = linhas.last();
        const QString remoto = QStringLiteral("_FBK.zip");
        if (c.espacoVolta) {
            EXPECT_TRUE(ultima.contains(QStringLiteral("pendente"))) << erro.toStdString();
            EXPECT_TRUE(t::readFile(caixa).contains(remoto)) << t::readFile(caixa).toStdString();
        } else {
            EXPECT_TRUE(ultima.contains(QStringLiteral("perdeu"))) << erro.toStdString();
            EXPECT_FALSE(ultima.contains(QStringLiteral("pendente"))) << erro.toStdString();
        }
        QFile::remove(programa + QStringLiteral("/enchimento"));
        const Execucao s = agente({QStringLiteral("status"), QStringLiteral("--json")});
        const QJsonArray sistemas = QJsonDocument::fromJson(s.saida.toUtf8())
                                        .object()
                                        .value(QStringLiteral("systems"))
                                        .toArray();
        ASSERT_EQ(sistemas.size(), 1) << s.saida.toStdString() << s.erro.toStdString();
        EXPECT_EQ(sistemas[0].toObject().value(QStringLiteral("outcome")).toString(),
                  c.espacoVolta ? QStringLiteral("report_pending") : QStringLiteral("report_lost"))
            << s.saida.toStdString();
        EXPECT_FALSE(sistemas[0].toObject().value(QStringLiteral("reported")).toBool());
    }
}
