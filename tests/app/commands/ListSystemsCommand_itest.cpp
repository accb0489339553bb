// `list-systems` and `create-config-db` against the real Firebird test server: create a
// configuration database, load the systems list, and the errors a bad installation gets.

#include "support/AgentProcess.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace t = backupov::test;

namespace {

using backupov::test::executaAgente;

// A sandbox: settings with the program folder and ProgramFiles inside, the configuration
// database on the test server.
class CliSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("cli"));
        QString settings = t::readFile(QStringLiteral(BACKUPOV_SOURCE_DIR "/config/backup-ov.ini"));
        settings.replace(QStringLiteral("PastaPrograma=\n"),
                         QStringLiteral("PastaPrograma=programa\n"));
        settings.replace(QStringLiteral("ProgramFiles=\n"), QStringLiteral("ProgramFiles=pf\n"));
        // The configuration account is the test server's administrator.
        settings.replace(QStringLiteral("[BancoConfiguracao]\nUsuario=sysdba\nSenha=quorbline"),
                         QStringLiteral("[BancoConfiguracao]\nUsuario=") + t::firebirdUser() +
                             QStringLiteral("\nSenha=") + t::firebirdPassword());
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, settings);
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
    }

    QString programLog() const {
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }
    QString clientIni() const {
        return dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini");
    }

    QString dir_;
    QString ini_;
    QString configDb_;
};

} // namespace

TEST_F(CliSandbox, CreatesTheConfigurationDatabaseAndListsTheTrayMenu) {
    t::Execucao r = executaAgente(
        {QStringLiteral("--config"), ini_, QStringLiteral("create-config-db"), configDb_});
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString();
    t::writeFile(clientIni(),
                 QStringLiteral("3=") + configDb_ + QStringLiteral("\n36=/x/AGENTE.FDB\n"));

    r = executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("list-systems"),
                       QStringLiteral("--config-db"), configDb_});
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString();
    // An empty SISTEMAS table: only the fixed items.
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Iniciar Backup Geral"))) << r.saida.toStdString();
    EXPECT_FALSE(r.saida.contains(QStringLiteral("tag 3")));
    // Process entry: dados.ini is created empty in the program folder.
    EXPECT_TRUE(QFileInfo::exists(dir_ + QStringLiteral("/programa/dados.ini")));
    EXPECT_EQ(QFileInfo(dir_ + QStringLiteral("/programa/dados.ini")).size(), 0);
}

TEST_F(CliSandbox, BadInstallationsGetClearErrorsInTheProgramLog) {
    ASSERT_EQ(executaAgente(
                  {QStringLiteral("--config"), ini_, QStringLiteral("create-config-db"), configDb_})
                  .codigo,
              0);

    // The application-server client INI is missing.
    t::Execucao r = executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("list-systems"),
                                   QStringLiteral("--config-db"), configDb_});
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(clientIni())) << r.erro.toStdString();
    EXPECT_TRUE(programLog().contains(QStringLiteral("Alerta de Erro!!-")))
        << programLog().toStdString();
    EXPECT_TRUE(programLog().contains(clientIni()));

    // A dados.ini code that is not a whole number: file and line.
    t::writeFile(clientIni(), QStringLiteral("3=/x.fdb\n"));
    t::writeFile(dir_ + QStringLiteral("/programa/dados.ini"),
                 QStringLiteral("3|/a.fdb\ndois|/b.fdb\n"));
    r = executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("list-systems"),
                       QStringLiteral("--config-db"), configDb_});
    EXPECT_EQ(r.codigo, 1);
    const QString where = dir_ + QStringLiteral("/programa/dados.ini, linha 2");
    EXPECT_TRUE(r.erro.contains(where)) << r.erro.toStdString();
    EXPECT_TRUE(programLog().contains(where)) << programLog().toStdString();

    // A configuration database that cannot be opened, and a text that is no location.
    for (const QString& location : {t::firebirdLocation(dir_ + QStringLiteral("/NAO_EXISTE.FDB")),
                                    QStringLiteral("servidor/porta:/x.fdb")}) {
        r = executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("list-systems"),
                           QStringLiteral("--config-db"), location});
        EXPECT_EQ(r.codigo, 1) << location.toStdString();
        EXPECT_TRUE(r.erro.contains(location)) << r.erro.toStdString();
        EXPECT_FALSE(r.erro.contains(t::firebirdPassword()));
    }
    EXPECT_FALSE(programLog().contains(t::firebirdPassword()));
}
