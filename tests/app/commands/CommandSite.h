/*
 * Gives the command tests a fixture whose SetUp builds the site in a fixed order. First the
 * configuration database, which stays open on banco_ so tests can change it; then the Gestão
 * database with one client row; then the central FTP rows and the simulator; and last the agent's
 * INI and the client INI, which need the earlier parts. The helpers run the agent as a process
 * against that INI and read back its log and BKP folder. The upload fixture runs all of this
 * first, then swaps the central transfer rows and prepares the server roots.
 */
#pragma once

// The site a one-off command runs on, for the command tests: a configuration database with
// systems 3 (Gestão, selected for backup) and 4 (Folha, not selected), the Firebird
// database GESTAO.FDB of both, the application-server simulator naming that configuration
// database, and a fresh central database; BACKUP_LOCAL = 1, nothing sent. BackupUploadTest
// points the transfer settings at the harness's FTP and sftp servers.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>

namespace backupov::test {

class BackupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratchDir(QStringLiteral("comando"));
        configDb_ = firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        // The database must exist before banco_ opens it, and the inserts below need its SISTEMAS
        // table.
        criaBancoConfiguracao(configDb_, firebirdUser(), firebirdPassword());
        banco_.setParams(firebirdParams(configDb_));
        banco_.open();
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (4, 'Folha', 0)"));
        // With ENVIARVIAFTP = 0 a backup leaves its archive in BKP, where the tests pick it up
        // with bkp().
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0, "
                           "ENTIDADEFTP = 'E1'"));

        gestao_ = dir_ + QStringLiteral("/bancos/GESTAO.FDB");
        QDir().mkpath(dir_ + QStringLiteral("/bancos"));
        db::FbConnection app;
        app.setParams(firebirdParams(firebirdLocation(gestao_)));
        app.createDatabase();
        app.execute(QStringLiteral(
            "CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60))"));
        app.execute(QStringLiteral("INSERT INTO CLIENTES VALUES (1, 'Cliente')"));
        app.close();

        preencheConfigFtp(central_);

        // The simulator is started after the configuration database exists, because it is given
        // configDb_.
        simulador_ = simuladorDoAgente(dir_, configDb_);

        // The agent INI needs both the central database and the simulator's port, so it is written
        // only after both are ready.
        const QString ini = configuracaoAgente(&central_, simulador_->port());
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        writeFile(ini_, ini);
        // Codes 3 and 4 both map to the same GESTAO location, so either system resolves to one
        // existing database.
        writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                  QStringLiteral("3=%1\n4=%1\n").arg(firebirdLocation(gestao_)));
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    // GESTAO.FDB made large enough that its backup and test restore take some seconds.
    void aumentaGestao() {
        db::FbConnection app;
        app.setParams(firebirdParams(firebirdLocation(gestao_)));
        app.open();
        app.execute(QStringLiteral(
            "CREATE TABLE VOLUME (ID INTEGER NOT NULL PRIMARY KEY, TEXTO VARCHAR(400))"));
        // Inserts 400000 rows, each padded to 400 characters, which gives about 160 million
        // characters of data.
        app.execute(QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN "
                                   "WHILE (I < 400000) DO BEGIN "
                                   "INSERT INTO VOLUME VALUES (:I, LPAD(:I, 400, 'x')); "
                                   "I = I + 1; END END"));
        app.close();
    }

    QProcessEnvironment ambiente() const { return ambienteAgente(dir_); }

    // The agent with `args` after --config, to its end.
    Execucao agente(const QStringList& args, const QByteArray& entrada = {}) {
        // The --config pair always comes first, so each test passes only the command and its
        // options.
        return executaAgente(QStringList{QStringLiteral("--config"), ini_} + args, ambiente(),
                             entrada);
    }

    Execucao backup(const QString& codigo) {
        return agente({QStringLiteral("backup"), QStringLiteral("--system"), codigo});
    }

    QString log() const { return readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt")); }
    QStringList bkp() const {
        // Returns bare file names, not paths, so callers prepend the BKP folder themselves.
        return QDir(dir_ + QStringLiteral("/bancos/BKP")).entryList(QDir::Files);
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    QString gestao_;
    db::FbConnection banco_;
    CentralDb central_;
    std::unique_ptr<AppServerSim> simulador_;
};

// The same, with the transfer settings pointing at the harness's FTP and sftp servers.
class BackupUploadTest : public BackupCommandTest {
protected:
    void SetUp() override {
        BackupCommandTest::SetUp();
        // The remote base is named after the scratch folder, so a folder named X gives "/cmd-X"
        // and each test uploads to its own place.
        base_ = QStringLiteral("/cmd-") + QFileInfo(dir_).fileName();
        db::MySqlConnection c;
        central_.connect(c);
        // Clears the rows written by the base SetUp, so that only the harness's rows remain.
        c.execute(QStringLiteral("DELETE FROM bkp_config"));
        preencheConfigFtpHarness(central_, base_);
        raizSftp_ = QFileInfo(testRoot() + QLatin1Char('/') +
                              setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                        .canonicalFilePath();
        QDir().mkpath(raizSftp_ + base_);
        QFile::setPermissions(raizSftp_ + base_, QFile::Permissions(0x7777));
        raizFtp_ =
            testRoot() + QLatin1Char('/') + setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
    }

    db::SqlResult relatorios() {
        db::MySqlConnection c;
        central_.connect(c);
        return c.query(QStringLiteral("SELECT * FROM envio_autom"));
    }

    QString pastaDoMes() const {
        const QDate hoje = QDate::currentDate();
        // The month is zero-padded to two digits, so month 3 of year Y gives "/Y/03/".
        return QStringLiteral("/%1/%2/")
            .arg(hoje.year())
            .arg(hoje.month(), 2, 10, QLatin1Char('0'));
    }

    QString base_, raizSftp_, raizFtp_;
};

} // namespace backupov::test
