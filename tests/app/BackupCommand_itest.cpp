// `backup-ov backup --system CODE` as a process: against the application-server
// simulator, the Firebird test server and a fresh central database.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

// Per-test fixture: it builds a scratch folder holding a configuration database, an application
// database, a simulator and a settings file, then runs the agent executable as a child process
// against them, so every test starts from the same first-run site.
class BackupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("comando"));
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        // The configuration database is created first and banco_ stays open on it for the whole
        // test, so tests can change SISTEMAS and CONFIGURACOES between runs and read ACESSOS after
        // them.
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(configDb_));
        banco_.open();
        // System 3 is selected (BACKUP = 1) and system 4 is not; later tests rely on this split,
        // for example status listing one system and `--system 4` ending with 2.
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (4, 'Folha', 0)"));
        // The local copy is kept and nothing is sent; ENTIDADEFTP 'E1' later shows up as the last
        // folder of the remote path, as in GESTÃO/E1/.
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0, "
                           "ENTIDADEFTP = 'E1'"));

        // The application database for system 3 gets one table with one row, so the backup has
        // real content to dump and restore.
        gestao_ = dir_ + QStringLiteral("/bancos/GESTAO.FDB");
        QDir().mkpath(dir_ + QStringLiteral("/bancos"));
        // This connection is closed before any agent runs, so the test does not hold the database
        // that the child process backs up.
        db::FbConnection app;
        app.setParams(t::firebirdParams(t::firebirdLocation(gestao_)));
        app.createDatabase();
        app.execute(QStringLiteral(
            "CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60))"));
        app.execute(QStringLiteral("INSERT INTO CLIENTES VALUES (1, 'Cliente')"));
        app.close();

        // The central database gets its transfer settings here; BackupUploadTest deletes and
        // replaces them with the harness's servers.
        t::preencheConfigFtp(central_);

        // The simulator is started only after the configuration rows exist, and its port is needed
        // for the settings file written next.
        simulador_ = t::simuladorDoAgente(dir_, configDb_);

        const QString ini = t::configuracaoAgente(&central_, simulador_->port());
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, ini);
        // Codes 3 and 4 both point at the same application database; other tests rewrite this file
        // to point a code at NAO.FDB, which is never created, to make that system unreachable.
        t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                     QStringLiteral("3=%1\n4=%1\n").arg(t::firebirdLocation(gestao_)));
        // The run folder must exist because ambiente() points XDG_RUNTIME_DIR at it.
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    // Only RefusesWhileTheAgentRuns fills agente_; a headless agent still running is killed and
    // waited on for up to five seconds so it does not outlive its test.
    void TearDown() override {
        if (agente_ && agente_->state() != QProcess::NotRunning) {
            agente_->kill();
            agente_->waitForFinished(5000);
        }
    }

    // Every child process gets the system environment with its XDG runtime and config folders
    // moved into the scratch folder, so per-user state stays inside the test and processes started
    // with it share those folders.
    QProcessEnvironment ambiente() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_ + QStringLiteral("/run"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_ + QStringLiteral("/xdg"));
        return env;
    }

    // Runs one `backup --system CODE` command against the fixture's settings file; the Execucao
    // gives the exit code (codigo), standard output (saida) and standard error (erro).
    Execucao backup(const QString& codigo) {
        return t::executaAgente(ambiente(),
                                {QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                                 QStringLiteral("--system"), codigo});
    }

    // Read fresh on each call; the program log grows over every run in the same fixture, so counts
    // over it include earlier runs.
    QString log() const {
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }
    // Names only the plain files in the backup folder; the list is empty when the folder does not
    // exist.
    QStringList bkp() const {
        return QDir(dir_ + QStringLiteral("/bancos/BKP")).entryList(QDir::Files);
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    QString gestao_;
    db::FbConnection banco_;
    t::CentralDb central_;
    // Created in SetUp and kept alive until the fixture ends, so the agent can reach it in every
    // run.
    std::unique_ptr<t::AppServerSim> simulador_;
    // Left empty except in RefusesWhileTheAgentRuns; TearDown checks it before killing.
    std::unique_ptr<QProcess> agente_;
};

} // namespace

TEST_F(BackupCommandTest, BacksUpTheSystemAndEndsWithZero) {
    const Execucao r = backup(QStringLiteral("3"));
    // On failure the message carries stderr, stdout and the program log, which together show where
    // the run stopped.
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString() << log().toStdString();
    // The run log came out as it went.
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Preparando para gerar o backup...")))
        << r.saida.toStdString();
    // Both lines are read from stdout, so the run's progress reaches the caller of the command and
    // not only the log.
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Backup restaurado com sucesso.")));
    const QStringList arquivos = bkp();
    // Exactly one archive: a single run of one system leaves nothing else in the backup folder.
    ASSERT_EQ(arquivos.size(), 1) << arquivos.join(QLatin1Char(' ')).toStdString();
    // The archive name starts with the database file's base name and ends with ".FBK.zip".
    EXPECT_TRUE(arquivos[0].startsWith(QStringLiteral("GESTAO_")));
    EXPECT_TRUE(arquivos[0].endsWith(QStringLiteral(".FBK.zip")));
    // The command reports the archive it made on stderr.
    EXPECT_TRUE(r.erro.contains(arquivos[0])) << r.erro.toStdString();
    // The per-system log name is accepted with the description either upper-cased or as stored in
    // SISTEMAS; on failure the folder listing is printed.
    EXPECT_TRUE(QFileInfo::exists(dir_ + QStringLiteral("/programa/log_GESTÃO.txt")) ||
                QFileInfo::exists(dir_ + QStringLiteral("/programa/log_Gestão.txt")))
        << QDir(dir_ + QStringLiteral("/programa"))
               .entryList()
               .join(QLatin1Char(' '))
               .toStdString();
    // A command records no session.
    EXPECT_EQ(banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt(), 0);
    // The test server's password must appear in neither the program log nor stdout.
    EXPECT_FALSE(log().contains(t::firebirdPassword()));
    EXPECT_FALSE(r.saida.contains(t::firebirdPassword()));
}

// A first backup on a fresh site, under a umask that opens everything and under the usual
// one: the program folder, dados.ini, the logs, the backup folder and the archive are
// closed to other local users.
TEST_F(BackupCommandTest, WhatTheCommandCreatesIsClosedToOthersWhateverTheUmask) {
    // Runs once under umask 0 and once under 022; each pass removes the program and backup folders
    // so both are created fresh under that mask.
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        QDir(dir_ + QStringLiteral("/programa")).removeRecursively();
        QDir(dir_ + QStringLiteral("/bancos/BKP")).removeRecursively();
        // The umask is set in the test process just before the child starts, so the child inherits
        // it, and restored right after so the rest of the test is unaffected.
        const mode_t antes = ::umask(mascara);
        const Execucao r = backup(QStringLiteral("3"));
        ::umask(antes);
        ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString();

        const QString programa = dir_ + QStringLiteral("/programa");
        // The fixed paths are checked alongside every file found in the program and backup
        // folders.
        QStringList caminhos = {programa, programa + QStringLiteral("/dados.ini"),
                                dir_ + QStringLiteral("/bancos/BKP")};
        // Hidden is included so dot files in the program folder are checked as well.
        for (const QString& f : QDir(programa).entryList(QDir::Files | QDir::Hidden)) {
            caminhos << programa + QLatin1Char('/') + f;
        }
        for (const QString& f : bkp()) {
            caminhos << dir_ + QStringLiteral("/bancos/BKP/") + f;
        }
        // Proves the listing really found the created files and that the check below is not
        // running over the fixed paths alone.
        EXPECT_TRUE(caminhos.contains(programa + QStringLiteral("/LOG_ViruvuRaz.txt")))
            << caminhos.join(QLatin1Char(' ')).toStdString();
        for (const QString& c : caminhos) {
            SCOPED_TRACE(c.toStdString());
            struct stat st {};
            // stat follows links, so any link would be judged by its target.
            ASSERT_EQ(::stat(QFile::encodeName(c).constData(), &st), 0);
            // The mask 0007 keeps only the other-users bits: 0644 & 0007 is 4 and fails, 0600 &
            // 0007 is 0 and passes; a failure prints the full mode in octal.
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
    // A file outside the program folder, used only as the target of the link made below.
    const QString fora = dir_ + QStringLiteral("/fora.txt");
    QDir().mkpath(programa);
    t::writeFile(fora, QStringLiteral("de outro programa"));
    // The five files the agent is expected to close; each must get exactly one program-log line.
    const QStringList abertos = {QStringLiteral("dados.ini"), QStringLiteral("LOG_ViruvuRaz.txt"),
                                 QStringLiteral("envio_autom_pendente.jsonl"),
                                 QStringLiteral("logdir.bkp"), QStringLiteral("log_Antigo.txt")};
    for (const QString& f : abertos) {
        t::writeFile(programa + QLatin1Char('/') + f, QString());
    }
    t::writeFile(programa + QStringLiteral("/outro.txt"), QStringLiteral("x"));
    // known_hosts is made a symlink to fora; fora keeping 0644 afterwards shows the agent did not
    // change modes through the link.
    ASSERT_EQ(::symlink(QFile::encodeName(fora).constData(),
                        QFile::encodeName(programa + QStringLiteral("/known_hosts")).constData()),
              0);
    // Modes are set explicitly to 0644 so the starting state does not depend on how writeFile or
    // the test's umask creates files.
    for (const QString& f : abertos + QStringList{QStringLiteral("outro.txt")}) {
        ::chmod(QFile::encodeName(programa + QLatin1Char('/') + f).constData(), 0644);
    }
    ::chmod(QFile::encodeName(fora).constData(), 0644);
    ::chmod(QFile::encodeName(programa).constData(), 0755);

    // Umask 022 during the run, so any file the agent itself creates starts group- and
    // world-readable unless it closes it.
    const mode_t antes = ::umask(022);
    const Execucao r = backup(QStringLiteral("3"));
    ::umask(antes);
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();

    // Uses lstat, so a link would report its own mode; the mask 07777 drops the file-type bits.
    const auto modo = [](const QString& c) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(c).constData(), &st), 0) << c.toStdString();
        return st.st_mode & 07777;
    };
    const QString texto = log();
    for (const QString& f : abertos) {
        const QString c = programa + QLatin1Char('/') + f;
        EXPECT_EQ(modo(c), 0600u) << f.toStdString();
        // Each log line has the form path plus " (modo 0644 para 0600)", and a count of 1 shows
        // each file is reported once.
        EXPECT_EQ(texto.count(c + QStringLiteral(" (modo 0644 para 0600)")), 1)
            << f.toStdString() << texto.toStdString();
    }
    // The program folder may be shared with other programs (the executable's): kept.
    EXPECT_EQ(modo(programa), 0755u);
    // outro.txt is not one of the agent's files and keeps its mode.
    EXPECT_EQ(modo(programa + QStringLiteral("/outro.txt")), 0644u);
    // The link target keeps 0644, so the link was not followed.
    EXPECT_EQ(modo(fora), 0644u);
    // Five lines in all, one per file in abertos: none for the folder, the link or outro.txt.
    EXPECT_EQ(texto.count(QStringLiteral("Acesso de outros usuários retirado")), 5)
        << texto.toStdString();

    // Once closed, a later start has nothing to say.
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0);
    // The log has grown across both runs, so a count still at 5 means the second start changed
    // nothing and logged nothing.
    EXPECT_EQ(log().count(QStringLiteral("Acesso de outros usuários retirado")), 5);
}

TEST_F(BackupCommandTest, RefusesWhileTheAgentRuns) {
    // Kept in the member so TearDown kills it even when an assertion stops the test early.
    agente_ = std::make_unique<QProcess>();
    agente_->setProcessEnvironment(ambiente());
    // BACKUPOV_EXECUTABLE is a compile-time path to the agent; `--headless` starts the
    // long-running agent rather than a one-shot command.
    agente_->start(QStringLiteral(BACKUPOV_EXECUTABLE),
                   {QStringLiteral("--config"), ini_, QStringLiteral("--headless")});
    // Polls in 100 ms steps for up to 60 s, stopping once the log says the agent is running, the
    // deadline passes or the process exits.
    QDeadlineTimer prazo(60000);
    while (!log().contains(QStringLiteral("Agente em execução")) && !prazo.hasExpired() &&
           agente_->state() != QProcess::NotRunning) {
        agente_->waitForFinished(100);
    }
    // Fails with the log if the agent exited or the deadline ran out before it announced itself.
    ASSERT_TRUE(log().contains(QStringLiteral("Agente em execução"))) << log().toStdString();

    const Execucao r = backup(QStringLiteral("3"));
    // Exit 1 and no backup folder: the command was refused before any backup work began.
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("O programa já está em execução.")))
        << r.erro.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
}

TEST_F(BackupCommandTest, ACodeWithoutAVisibleSystemEndsWithTwo) {
    // Code 4 exists with BACKUP = 0 and is mapped in OVSCliente.ini, while 99 is not in SISTEMAS;
    // both end 2 with the same message and make no backup folder.
    for (const char* codigo : {"4", "99"}) {
        const Execucao r = backup(QString::fromLatin1(codigo));
        EXPECT_EQ(r.codigo, 2) << codigo << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("nenhum sistema selecionado")))
            << r.erro.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
    // A code that is not a number also ends 2; its message is not checked.
    const Execucao invalido = backup(QStringLiteral("três"));
    EXPECT_EQ(invalido.codigo, 2);
}

TEST_F(BackupCommandTest, AnUnreachableDatabaseEndsWithOne) {
    // The map now holds only code 3, pointing at NAO.FDB, which was never created.
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n").arg(
                     t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    // The message may carry the description upper-cased or as stored, so both spellings are
    // accepted.
    EXPECT_TRUE(
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do GESTÃO")) ||
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do Gestão")))
        << r.saida.toStdString();
}

namespace {

// Parses `status --json` output and returns the entry of "systems" whose "code" equals codigo;
// when none matches, or the output is not JSON, it returns an empty object, whose values read as
// false, zero or empty.
QJsonObject sistemaDoStatus(const QString& saida, int codigo) {
    const QJsonArray lista =
        QJsonDocument::fromJson(saida.toUtf8()).object().value(QStringLiteral("systems")).toArray();
    for (const QJsonValue& v : lista) {
        if (v.toObject().value(QStringLiteral("code")).toInt() == codigo) {
            return v.toObject();
        }
    }
    return {};
}

} // namespace

// A site upgraded with its old settings file (no SenhaBancos, no Gbak): the backup runs,
// the program log names the missing keys, and `status` then reports the run and ends 0.
TEST_F(BackupCommandTest, StatusAfterARealBackupWithAnOlderSettingsFileEndsWithZero) {
    QString ini = t::readFile(ini_);
    t::trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("SenhaRestauracao"),
                  t::firebirdPassword());
    // MultilineOption makes ^ match at each line start, so each of the four keys loses its whole
    // line including its newline; with IdadeMaximaBackupHoras gone, status below reports 26 hours.
    ini.remove(QRegularExpression(QStringLiteral("^(SenhaBancos|Gbak|ManterBackupsLocais|"
                                                 "IdadeMaximaBackupHoras)=.*\n"),
                                  QRegularExpression::MultilineOption));
    t::writeFile(ini_, ini);

    // Before any backup there is no state file, so status ends 1 and names estado_backups.json.
    const Execucao semEstado =
        t::executaAgente(ambiente(), {QStringLiteral("--config"), ini_, QStringLiteral("status")});
    EXPECT_EQ(semEstado.codigo, 1);
    EXPECT_TRUE(semEstado.erro.contains(QStringLiteral("nenhum backup registrado")) &&
                semEstado.erro.contains(QStringLiteral("estado_backups.json")))
        << semEstado.erro.toStdString();

    const Execucao r = backup(QStringLiteral("3"));
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();
    // The program log names each missing key, still without the password.
    EXPECT_TRUE(log().contains(QStringLiteral("A chave [Firebird] SenhaBancos não está em")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("A chave [Firebird] Gbak não está em")));
    EXPECT_FALSE(log().contains(t::firebirdPassword()));

    const Execucao s =
        t::executaAgente(ambiente(), {QStringLiteral("--config"), ini_, QStringLiteral("status"),
                                      QStringLiteral("--json")});
    ASSERT_EQ(s.codigo, 0) << s.saida.toStdString() << s.erro.toStdString();
    const QJsonObject raiz = QJsonDocument::fromJson(s.saida.toUtf8()).object();
    EXPECT_TRUE(raiz.value(QStringLiteral("ok")).toBool());
    // 26 is the threshold reported when the settings file carries no IdadeMaximaBackupHoras.
    EXPECT_EQ(raiz.value(QStringLiteral("max_age_hours")).toInt(), 26);
    // Only the selected system (4 is not).
    ASSERT_EQ(raiz.value(QStringLiteral("systems")).toArray().size(), 1) << s.saida.toStdString();
    const QJsonObject g = sistemaDoStatus(s.saida, 3);
    const QStringList zips = bkp();
    ASSERT_EQ(zips.size(), 1);
    const QString zip = dir_ + QStringLiteral("/bancos/BKP/") + zips[0];
    EXPECT_EQ(g.value(QStringLiteral("outcome")).toString(), QStringLiteral("verified"));
    EXPECT_EQ(g.value(QStringLiteral("archive")).toString(), zip);
    // The size arrives as a JSON double and is cast to qint64 to compare with the archive's size
    // on disk.
    EXPECT_EQ(static_cast<qint64>(g.value(QStringLiteral("size")).toDouble()),
              QFileInfo(zip).size());
    // Sending is off (ENVIARVIAFTP = 0 in SetUp), so nothing was sent or reported.
    EXPECT_FALSE(g.value(QStringLiteral("upload_on")).toBool());
    EXPECT_FALSE(g.value(QStringLiteral("uploaded")).toBool());
    EXPECT_FALSE(g.value(QStringLiteral("reported")).toBool());
    EXPECT_TRUE(g.value(QStringLiteral("ok")).toBool());
    // The verification just happened, so its age is well under half an hour.
    EXPECT_LT(g.value(QStringLiteral("last_verified_age_hours")).toDouble(), 0.5);
    const QDateTime ultima =
        QDateTime::fromString(g.value(QStringLiteral("last_run")).toString(), Qt::ISODate);
    // last_run is parsed as ISO and must lie within ten minutes of now on either side.
    EXPECT_LT(std::abs(ultima.secsTo(QDateTime::currentDateTime())), 600);

    const Execucao texto =
        t::executaAgente(ambiente(), {QStringLiteral("--config"), ini_, QStringLiteral("status")});
    EXPECT_EQ(texto.codigo, 0);
    // The text form starts with "OK " and names the archive file.
    EXPECT_TRUE(texto.saida.startsWith(QStringLiteral("OK "))) << texto.saida.toStdString();
    EXPECT_TRUE(texto.saida.contains(zips[0]));

    // Usage errors and a settings file that cannot be read end with 2.
    EXPECT_EQ(t::executaAgente(ambiente(), {QStringLiteral("--config"), ini_,
                                            QStringLiteral("status"), QStringLiteral("--xml")})
                  .codigo,
              2);
    // A settings file that does not exist ends 2, the same as the unknown `--xml` option.
    EXPECT_EQ(t::executaAgente(ambiente(),
                               {QStringLiteral("--config"),
                                dir_ + QStringLiteral("/nao-existe.ini"), QStringLiteral("status")})
                  .codigo,
              2);
}

// A backup older than the threshold, and a selected system whose database did not answer:
// `status` ends 1 and says which.
TEST_F(BackupCommandTest, StatusEndsWithOneForAnOldBackupOrAFailedSystem) {
    // System 4 is selected and mapped to NAO.FDB, so `--all` has one good and one unreachable
    // system.
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 1 WHERE CODIGO = 4"));
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n4=%2\n")
                     .arg(t::firebirdLocation(gestao_),
                          t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    QProcess todos;
    todos.setProcessEnvironment(ambiente());
    todos.start(
        QStringLiteral(BACKUPOV_EXECUTABLE),
        {QStringLiteral("--config"), ini_, QStringLiteral("backup"), QStringLiteral("--all")});
    // The `--all` run is started directly with a five-minute limit and ends 1 because system 4
    // failed.
    ASSERT_TRUE(todos.waitForFinished(300000));
    EXPECT_EQ(todos.exitCode(), 1);

    const QStringList status = {QStringLiteral("--config"), ini_, QStringLiteral("status"),
                                QStringLiteral("--json")};
    Execucao s = t::executaAgente(ambiente(), status);
    EXPECT_EQ(s.codigo, 1) << s.saida.toStdString();
    EXPECT_FALSE(
        QJsonDocument::fromJson(s.saida.toUtf8()).object().value(QStringLiteral("ok")).toBool());
    // The good system stays ok even though the run as a whole failed.
    EXPECT_TRUE(sistemaDoStatus(s.saida, 3).value(QStringLiteral("ok")).toBool())
        << s.saida.toStdString();
    const QJsonObject folha = sistemaDoStatus(s.saida, 4);
    EXPECT_EQ(folha.value(QStringLiteral("outcome")).toString(), QStringLiteral("unreachable"));
    EXPECT_FALSE(folha.value(QStringLiteral("ok")).toBool());
    // System 4 was never verified, so last_verified is JSON null.
    EXPECT_TRUE(folha.value(QStringLiteral("last_verified")).isNull());
    // mid(0, 3) drops "--json", giving the text form, which marks the failure with "FALHA ".
    Execucao texto = t::executaAgente(ambiente(), status.mid(0, 3));
    EXPECT_EQ(texto.codigo, 1);
    EXPECT_TRUE(texto.saida.contains(QStringLiteral("FALHA "))) << texto.saida.toStdString();

    // System 4 no longer selected: what is left is system 3, made 30 hours old.
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n").arg(t::firebirdLocation(gestao_)));
    // Deselecting 4 both in SISTEMAS and in the map leaves system 3 as the only selected one.
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 0 WHERE CODIGO = 4"));
    // A fresh backup of 3 rewrites the state file edited just below.
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0);
    const QString arquivo = dir_ + QStringLiteral("/programa/estado_backups.json");
    // The state file is edited in place: every system's ultimoVerificado becomes 30 hours ago in
    // UTC ISO form, and selecionados is replaced by code 3 alone.
    QJsonObject raiz = QJsonDocument::fromJson(t::readFile(arquivo).toUtf8()).object();
    QJsonArray sistemas = raiz.value(QStringLiteral("sistemas")).toArray();
    QJsonArray selecionados;
    selecionados.append(QJsonObject{{QStringLiteral("codigo"), 3},
                                    {QStringLiteral("sistema"), QStringLiteral("GESTÃO")}});
    for (qsizetype i = 0; i < sistemas.size(); ++i) {
        QJsonObject o = sistemas[i].toObject();
        o.insert(QStringLiteral("ultimoVerificado"),
                 QDateTime::currentDateTimeUtc().addSecs(-30 * 3600).toString(Qt::ISODate));
        sistemas[i] = o;
    }
    raiz.insert(QStringLiteral("sistemas"), sistemas);
    raiz.insert(QStringLiteral("selecionados"), selecionados);
    t::writeFile(arquivo, QString::fromUtf8(QJsonDocument(raiz).toJson()));
    s = t::executaAgente(ambiente(), status);
    EXPECT_EQ(s.codigo, 1) << s.saida.toStdString();
    // The tolerance of 0.2 hours (12 minutes) covers the time between writing the file and running
    // status.
    EXPECT_NEAR(
        sistemaDoStatus(s.saida, 3).value(QStringLiteral("last_verified_age_hours")).toDouble(),
        30.0, 0.2);

    // A threshold of two days makes it young enough.
    QString ini = t::readFile(ini_);
    // 30 hours is below a 48-hour threshold, so the same state now ends 0.
    t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("IdadeMaximaBackupHoras"),
                  QStringLiteral("48"));
    t::writeFile(ini_, ini);
    s = t::executaAgente(ambiente(), status);
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
}

namespace {

// The same, with the transfer settings pointing at the harness's FTP and sftp servers.
class BackupUploadTest : public BackupCommandTest {
protected:
    // Runs the base SetUp and then points the central transfer settings at the harness's FTP and
    // sftp servers under a folder named after the scratch folder, so each test's remote files stay
    // apart.
    void SetUp() override {
        BackupCommandTest::SetUp();
        base_ = QStringLiteral("/cmd-") + QFileInfo(dir_).fileName();
        db::MySqlConnection c;
        central_.connect(c);
        // bkp_config is emptied before the harness rows are written, so the base SetUp's transfer
        // settings do not remain.
        c.execute(QStringLiteral("DELETE FROM bkp_config"));
        t::preencheConfigFtpHarness(central_, base_);
        // canonicalFilePath resolves links in the sftp root, so paths built on it match the files
        // the server writes; it is empty if the root does not exist.
        raizSftp_ = QFileInfo(t::testRoot() + QLatin1Char('/') +
                              t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                        .canonicalFilePath();
        QDir().mkpath(raizSftp_ + base_);
        // 0x7777 sets every read, write and execute flag for owner, user, group and others on the
        // test's remote folder.
        QFile::setPermissions(raizSftp_ + base_, QFile::Permissions(0x7777));
        raizFtp_ = t::testRoot() + QLatin1Char('/') +
                   t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
    }

    // One row per upload report; a new connection is opened on each call, so rows written by the
    // child since the last call are seen.
    db::SqlResult relatorios() {
        db::MySqlConnection c;
        central_.connect(c);
        return c.query(QStringLiteral("SELECT * FROM envio_autom"));
    }

    // Builds "/year/month/" from the local date with the month padded to two digits, so month 3
    // gives "03".
    QString pastaDoMes() const {
        const QDate hoje = QDate::currentDate();
        return QStringLiteral("/%1/%2/")
            .arg(hoje.year())
            .arg(hoje.month(), 2, 10, QLatin1Char('0'));
    }

    QString base_, raizSftp_, raizFtp_;
};

} // namespace

TEST_F(BackupUploadTest, UploadsByFtpAndSftpAndReportsEachUpload) {
    // tipo is the value written to TIPO_ENVIO_FTP: 0 for FTP, 1 for sftp.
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
        // The backup folder is removed so bkp() sees only this pass's archive.
        QDir(dir_ + QStringLiteral("/bancos/BKP")).removeRecursively();
        const Execucao r = backup(QStringLiteral("3"));
        ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString()
                               << log().toStdString();
        EXPECT_TRUE(r.saida.contains(QStringLiteral("Enviando o banco para Orvane Sistemas.")));
        const QStringList arquivos = bkp();
        ASSERT_EQ(arquivos.size(), 1);
        // The remote name swaps ".FBK.zip" for "_FBK.zip", so "GESTAO_x.FBK.zip" becomes
        // "GESTAO_x_FBK.zip".
        const QString remoto =
            arquivos[0].chopped(QStringLiteral(".FBK.zip").size()) + QStringLiteral("_FBK.zip");
        const QString raiz = caso.tipo == 0 ? raizFtp_ : raizSftp_;
        // The remote folder is the server root, then base_, then the year and month, then GESTÃO
        // and the entity E1 set in SetUp.
        const QString pasta = raiz + base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/");
        EXPECT_EQ(t::readFile(pasta + remoto).toUtf8(),
                  t::readFile(dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0]).toUtf8())
            << (pasta + remoto).toStdString();
        QFile enviado(pasta + remoto);
        // Sizes are compared as well, since text reads of a zip may not compare every byte.
        EXPECT_EQ(enviado.size(),
                  QFileInfo(dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0]).size());

        const db::SqlResult rel = relatorios();
        ASSERT_GE(rel.rowCount(), 1);
        // Rows accumulate across passes, so the last row belongs to this pass.
        const int ultima = rel.rowCount() - 1;
        EXPECT_EQ(rel.value(ultima, QStringLiteral("corrompido")).toInt(), 0);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("nome_arquivo")).toString(), remoto);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("id_sistema")).toInt(), 3);
        EXPECT_EQ(rel.value(ultima, QStringLiteral("nome_pasta")).toString(),
                  base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/"));
        // The reported size is the size of the sent file, and the reported external address is the
        // loopback one.
        EXPECT_EQ(rel.value(ultima, QStringLiteral("tamanho_banco")).toLongLong(), enviado.size());
        EXPECT_EQ(rel.value(ultima, QStringLiteral("ip_externo")).toString(),
                  QStringLiteral("127.0.0.1"));
    }
    // Two reports in all, one for each kind of transfer.
    EXPECT_EQ(relatorios().rowCount(), 2);
}

TEST_F(BackupUploadTest, AFailedUploadIsReportedWithStatusTwoAndEndsWithOne) {
    db::MySqlConnection c;
    central_.connect(c);
    // Port 1 makes the FTP connection fail.
    c.execute(QStringLiteral("UPDATE bkp_config SET porta_ftp = '1'"));
    // Without the local copy, a successful send would leave no archive behind, which is what makes
    // the check below meaningful.
    banco_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 0"));
    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("mas envio falhou"))) << r.erro.toStdString();
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 1);
    // A failed send is reported with corrompido = 2, where a successful one gives 0.
    EXPECT_EQ(rel.value(0, QStringLiteral("corrompido")).toInt(), 2);
    // Without the local copy, the archive that was not sent stays.
    EXPECT_EQ(bkp().size(), 1);
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Error!! Não conectou :")))
        << r.saida.toStdString();
}

TEST_F(BackupUploadTest, TestConnectionAnswersForEachKind) {
    // Runs `test-connection KIND` with up to two minutes to finish and returns the exit code with
    // stdout and stderr joined.
    const auto testa = [this](const QString& tipo) {
        QProcess p;
        p.setProcessEnvironment(ambiente());
        p.start(QStringLiteral(BACKUPOV_EXECUTABLE),
                {QStringLiteral("--config"), ini_, QStringLiteral("test-connection"), tipo});
        p.waitForFinished(120000);
        return std::make_pair(
            p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
    };
    // With the harness settings, FTP, sftp and the MySQL central database all answer with exit 0
    // and "OK".
    for (const char* tipo : {"ftp", "sftp", "mysql"}) {
        const auto [codigo, texto] = testa(QString::fromLatin1(tipo));
        EXPECT_EQ(codigo, 0) << tipo << " " << texto.toStdString() << log().toStdString();
        EXPECT_TRUE(texto.contains(QStringLiteral("OK"))) << texto.toStdString();
    }
    db::MySqlConnection c;
    central_.connect(c);
    // Both transfer ports are set to 1; MySQL is not tested again because its settings are
    // unchanged.
    c.execute(QStringLiteral("UPDATE bkp_config SET porta_ftp = '1', porta_Sftp = '1'"));
    for (const char* tipo : {"ftp", "sftp"}) {
        const auto [codigo, texto] = testa(QString::fromLatin1(tipo));
        EXPECT_EQ(codigo, 1) << tipo;
        // The same hint about port 21 is printed for both FTP and sftp.
        EXPECT_TRUE(
            texto.contains(QStringLiteral("Verifique a porta 21 com o administrador da rede.")))
            << texto.toStdString();
    }
    // An unknown kind ends 2.
    EXPECT_EQ(testa(QStringLiteral("ssh")).first, 2);
}

TEST_F(BackupUploadTest, BackupAllRunsEverySelectedSystemAndFailsWhenOneFails) {
    // A second good system and an unreachable one.
    const QString folha = dir_ + QStringLiteral("/bancos/FOLHA.FDB");
    {
        // An empty database for the second good system, closed before the run.
        db::FbConnection app;
        app.setParams(t::firebirdParams(t::firebirdLocation(folha)));
        app.createDatabase();
        app.close();
    }
    // Codes 5 and 6 are both selected; 6 is mapped to NAO.FDB and so cannot be reached.
    banco_.execute(QStringLiteral(
        "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (5, 'Folha Nova', 1)"));
    banco_.execute(
        QStringLiteral("INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (6, 'Sumido', 1)"));
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n5=%2\n6=%3\n")
                     .arg(t::firebirdLocation(gestao_), t::firebirdLocation(folha),
                          t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    // Sending by sftp with the local copy kept, so every good system leaves an archive and a
    // report.
    banco_.execute(QStringLiteral(
        "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 1, TIPO_ENVIO_FTP = 1"));

    QProcess p;
    p.setProcessEnvironment(ambiente());
    p.start(QStringLiteral(BACKUPOV_EXECUTABLE),
            {QStringLiteral("--config"), ini_, QStringLiteral("backup"), QStringLiteral("--all")});
    ASSERT_TRUE(p.waitForFinished(300000));
    const QString erro = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << erro.toStdString();
    // The failure names the code and the upper-cased description of the unreachable system.
    EXPECT_TRUE(erro.contains(QStringLiteral("6 SUMIDO: banco inacessível"))) << erro.toStdString();
    // Two archives, one each for systems 3 and 5; the unreachable one leaves none.
    EXPECT_EQ(bkp().size(), 2);
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 2);
    QList<int> sistemas;
    for (int i = 0; i < rel.rowCount(); ++i) {
        EXPECT_EQ(rel.value(i, QStringLiteral("corrompido")).toInt(), 0);
        sistemas << rel.value(i, QStringLiteral("id_sistema")).toInt();
    }
    // The report rows, in the order the query returns them, are for 3 then 5, each with corrompido
    // = 0.
    EXPECT_EQ(sistemas, (QList<int>{3, 5}));

    // Without the unreachable one, the run succeeds.
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 0 WHERE CODIGO = 6"));
    QProcess bom;
    bom.setProcessEnvironment(ambiente());
    bom.start(
        QStringLiteral(BACKUPOV_EXECUTABLE),
        {QStringLiteral("--config"), ini_, QStringLiteral("backup"), QStringLiteral("--all")});
    ASSERT_TRUE(bom.waitForFinished(300000));
    EXPECT_EQ(bom.exitCode(), 0) << bom.readAllStandardError().toStdString();
    // The second run adds one report each for 3 and 5, making four.
    EXPECT_EQ(relatorios().rowCount(), 4);
}

TEST_F(BackupUploadTest, ResendUploadsAnArchiveWithTheReleasePassword) {
    // The base SetUp leaves sending off, so the archive stays in the backup folder for the resend.
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0); // ENVIARVIAFTP = 0: the archive stays
    const QStringList arquivos = bkp();
    ASSERT_EQ(arquivos.size(), 1);
    const QString arquivo = dir_ + QStringLiteral("/bancos/BKP/") + arquivos[0];
    // The resend goes by FTP, so the remote copy is looked for under raizFtp_.
    banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET TIPO_ENVIO_FTP = 0"));

    // The double's password of today: "OV" and the date's digits reversed.
    QString digitos = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
    std::reverse(digitos.begin(), digitos.end());
    // Writes the password and a newline to the child's stdin, then closes it, so the child reads
    // one line and then end of input.
    const auto reenvia = [this](const QString& caminho, const QString& senha) {
        QProcess p;
        p.setProcessEnvironment(ambiente());
        p.start(QStringLiteral(BACKUPOV_EXECUTABLE),
                {QStringLiteral("--config"), ini_, QStringLiteral("resend"), caminho});
        p.write((senha + QLatin1Char('\n')).toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError()));
    };

    // A wrong password ends 1 and nothing is reported.
    EXPECT_EQ(reenvia(arquivo, QStringLiteral("errada")).first, 1);
    EXPECT_EQ(relatorios().rowCount(), 0);
    // A file that is not there is told before the password is asked.
    const auto [semArquivo, textoSemArquivo] =
        reenvia(dir_ + QStringLiteral("/bancos/BKP/nao-existe.zip"), QStringLiteral("errada"));
    EXPECT_EQ(semArquivo, 2) << textoSemArquivo.toStdString();
    // A file that exists but is not an archive, here the settings file, ends 2 even with today's
    // password.
    EXPECT_EQ(
        reenvia(dir_ + QStringLiteral("/backup-ov.ini"), QStringLiteral("OV") + digitos).first, 2);

    const auto [codigo, erro] = reenvia(arquivo, QStringLiteral("OV") + digitos);
    ASSERT_EQ(codigo, 0) << erro.toStdString() << log().toStdString();
    // Replacing ".FBK" with "_FBK" gives the same remote name as the upload test builds.
    const QString remoto =
        QString(arquivos[0]).replace(QStringLiteral(".FBK"), QStringLiteral("_FBK"));
    const QString pasta = raizFtp_ + base_ + pastaDoMes() + QStringLiteral("GESTÃO/E1/");
    EXPECT_EQ(QFileInfo(pasta + remoto).size(), QFileInfo(arquivo).size())
        << (pasta + remoto).toStdString();
    const db::SqlResult rel = relatorios();
    ASSERT_EQ(rel.rowCount(), 1);
    EXPECT_EQ(rel.value(0, QStringLiteral("nome_arquivo")).toString(), remoto);
    EXPECT_EQ(rel.value(0, QStringLiteral("id_sistema")).toInt(), 3);
    // A resend reports client version "0" and an empty host.
    EXPECT_EQ(rel.value(0, QStringLiteral("info_cliente_versao")).toString(), QStringLiteral("0"));
    EXPECT_EQ(rel.value(0, QStringLiteral("host")).toString(), QString());
    EXPECT_EQ(rel.value(0, QStringLiteral("tamanho_banco")).toLongLong(),
              QFileInfo(arquivo).size());
    // The password typed on stdin is not written to the program log.
    EXPECT_FALSE(log().contains(QStringLiteral("OV") + digitos));
}
