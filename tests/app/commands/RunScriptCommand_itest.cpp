// The run-script command: the executor alone on a configuration database given by its
// location or found by the start-up, its exit codes, and where the error script goes.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace t = backupov::test;

namespace {

class RunScriptCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("run-script"));
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, t::configuracaoAgente(nullptr, 0));
        local_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        banco_.setParams(t::firebirdParams(local_));
        banco_.createDatabase();
        banco_.execute(QStringLiteral("CREATE TABLE T (ID INTEGER)"));
        banco_.close();
    }

    t::Execucao script(const QByteArray& texto) {
        const QString caminho = dir_ + QStringLiteral("/update.sql");
        t::writeFile(caminho, texto);
        return t::executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("run-script"),
                                 caminho, QStringLiteral("--config-db"), local_});
    }

    void esvazia() {
        banco_.open();
        banco_.execute(QStringLiteral("DELETE FROM T"));
        banco_.close();
    }

    int linhas() {
        banco_.open();
        const int n = banco_.query(QStringLiteral("SELECT COUNT(*) FROM T")).value(0, 0).toInt();
        banco_.close();
        return n;
    }

    QString erroScript() const { return dir_ + QStringLiteral("/programa/ErroScript.Sql"); }

    QString dir_;
    QString ini_;
    QString local_;
    backupov::db::FbConnection banco_;
};

} // namespace

TEST_F(RunScriptCommand, RunsEveryStatementAndExitsZero) {
    const t::Execucao r = script("INSERT INTO T VALUES (1);\nSET TERM ^ ;\n"
                                 "EXECUTE BLOCK AS BEGIN INSERT INTO T VALUES (2); END^\n");
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString();
    EXPECT_EQ(linhas(), 2);
    EXPECT_TRUE(QFileInfo::exists(erroScript()));
    EXPECT_EQ(QFileInfo(erroScript()).size(), 0);
}

TEST_F(RunScriptCommand, FailedStatementStopsWithOneAndNamesTheErrorScript) {
    const t::Execucao r = script("INSERT INTO NOPE VALUES (1);\nINSERT INTO T VALUES (1);\n");
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(erroScript())) << r.erro.toStdString();
    // Without a desktop the dialog's answer is to stop.
    EXPECT_EQ(linhas(), 0);
    EXPECT_TRUE(t::readFile(erroScript()).contains(QStringLiteral("INSERT INTO NOPE VALUES (1);")));
    EXPECT_TRUE(
        t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt")).contains(erroScript()));
}

TEST_F(RunScriptCommand, ScriptEndingInsideAStatementExitsOne) {
    const t::Execucao r = script("INSERT INTO T VALUES (1);\nINSERT INTO T VALUES (2)\n");
    EXPECT_EQ(r.codigo, 1);
    EXPECT_EQ(linhas(), 1);
}

// A block comment left open swallows the rest of the script: the run ends with an error
// naming the line it opened on, not with success. What ran before it stays done.
TEST_F(RunScriptCommand, AnOpenBlockCommentAtTheEndIsAnError) {
    const struct {
        const char* caso;
        const char* script;
        const char* linha;
    } casos[] = {
        {"between statements",
         "INSERT INTO T VALUES (1);\n/* comentário sem fim\nINSERT INTO T VALUES (2);\n",
         "linha 2"},
        {"after a statement on its line",
         "INSERT INTO T VALUES (1); /* até o fim\nINSERT INTO T VALUES (2);\n", "linha 1"},
        {"under another terminator",
         "INSERT INTO T VALUES (1);\nSET TERM ^ ;\n\n/* nunca fechado\n"
         "EXECUTE BLOCK AS BEGIN INSERT INTO T VALUES (2); END^\n",
         "linha 4"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        esvazia();
        const t::Execucao r = script(c.script);
        EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("comentário")) &&
                    r.erro.contains(QString::fromUtf8(c.linha)))
            << r.erro.toStdString();
        EXPECT_EQ(linhas(), 1);
    }
}

// A statement larger than the server takes (10 MiB) is refused as it is read, before its
// text is built: the run stops there with the statement's line and size (exit 1), and
// what came before it stays done. Its text is never held whole, so the command stays
// small: the 40 MiB statement once took 717 MB.
TEST_F(RunScriptCommand, AStatementLargerThanTheServerTakesIsRefusedBeforeItIsBuilt) {
    const qsizetype tamanho = 40 * 1024 * 1024;
    QByteArray muitasLinhas = "INSERT INTO T VALUES (1);\nINSERT INTO T VALUES (2\n";
    const QByteArray mais = "+ 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0\r\n";
    muitasLinhas += mais.repeated(tamanho / mais.size());
    muitasLinhas += ");\nINSERT INTO T VALUES (3);\n";
    QByteArray umaLinha = "INSERT INTO T VALUES (1);\nINSERT INTO T VALUES ('";
    umaLinha += QByteArray(tamanho, 'x');
    umaLinha += "');\nINSERT INTO T VALUES (3);\n";
    // A line longer than any statement may be is not even read whole.
    const struct {
        const char* caso;
        const QByteArray& script;
        const char* texto;
    } casos[] = {{"over many lines", muitasLinhas, "O comando da linha 2 tem"},
                 {"on one line", umaLinha, "A linha 2 do script tem"}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        esvazia();
        const t::Execucao r = script(c.script);
        EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.texto)) &&
                    r.erro.contains(QStringLiteral(" 40,0 MiB")) &&
                    r.erro.contains(QStringLiteral("10 MiB")))
            << r.erro.toStdString();
        EXPECT_EQ(linhas(), 1);
    }
    // The largest of the command's runs (the children this test waited for).
    rusage uso{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &uso), 0);
    EXPECT_LT(uso.ru_maxrss, 250 * 1024) << "kB";
}

TEST_F(RunScriptCommand, UsageErrorsExitTwoBeforeAnythingStarts) {
    const QString ausente = dir_ + QStringLiteral("/missing.sql");
    for (const QStringList& args :
         {QStringList{QStringLiteral("run-script")},
          QStringList{QStringLiteral("run-script"), ausente, QStringLiteral("--config-db"), local_},
          QStringList{QStringLiteral("run-script"), dir_, QStringLiteral("--config-db"), local_},
          QStringList{QStringLiteral("run-script"), ausente, QStringLiteral("--config-db")}}) {
        const t::Execucao r =
            t::executaAgente(QStringList{QStringLiteral("--config"), ini_} + args);
        EXPECT_EQ(r.codigo, 2) << args.join(u' ').toStdString() << ": " << r.erro.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(erroScript()));
}

// Without --config-db the configuration database is the one the application server names
// at start-up, as for a one-off backup.
TEST(RunScriptStartUp, FindsTheConfigurationDatabaseThroughTheStartUp) {
    const QString dir = t::scratchDir(QStringLiteral("run-script-startup"));
    const QString configDb = t::firebirdLocation(dir + QStringLiteral("/CONFIG.FDB"));
    backupov::criaBancoConfiguracao(configDb, t::firebirdUser(), t::firebirdPassword());
    t::CentralDb central;
    t::preencheConfigFtp(central);
    const auto simulador = t::simuladorDoAgente(dir, configDb);
    const QString ini = dir + QStringLiteral("/backup-ov.ini");
    t::writeFile(ini, t::configuracaoAgente(&central, simulador->port()));
    QDir().mkpath(dir + QStringLiteral("/run"));
    const QString script = dir + QStringLiteral("/update.sql");
    t::writeFile(script, "CREATE TABLE EXTRA (ID INTEGER);\nINSERT INTO EXTRA VALUES (7);\n");

    const t::Execucao r =
        t::executaAgente({QStringLiteral("--config"), ini, QStringLiteral("run-script"), script},
                         t::ambienteAgente(dir));
    ASSERT_NE(r.codigo, -1) << "did not end within three minutes";
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString();

    backupov::db::FbConnection banco;
    banco.setParams(t::firebirdParams(configDb));
    banco.open();
    EXPECT_EQ(banco.query(QStringLiteral("SELECT ID FROM EXTRA")).value(0, 0).toInt(), 7);
    // No session row: the command is not the agent.
    EXPECT_EQ(banco.query(QStringLiteral("SELECT COUNT(*) FROM ACESSOS")).value(0, 0).toInt(), 0);
}
