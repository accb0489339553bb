// The database update as the agent runs it, as processes: the headless agent's start-up
// with a configuration database behind the server's version, and `backup-ov update-db`,
// against the application-server simulator (its SCRIPTS\S36 folder), the Firebird test
// server and a fresh central database.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

// Version 2.0: a new column (when it is missing), then a procedure written with SET TERM,
// and the new version.
const char* const Lista = "# 2.0\r\n"
                          "|0|CONFIGURACOES|NOVA_COLUNA|||ja_tem.sql|v2_coluna.sql\r\n"
                          ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_proc.sql;\r\n";
const char* const Coluna = "ALTER TABLE CONFIGURACOES ADD NOVA_COLUNA VARCHAR(20);\n"
                           "COMMIT;\n"
                           "UPDATE CONFIGURACOES SET NOVA_COLUNA = 'nova';\n";
const char* const Procedimento = "SET TERM ^ ;\n"
                                 "CREATE PROCEDURE VERSAO_ATUAL RETURNS (V VARCHAR(21))\n"
                                 "AS\n"
                                 "BEGIN\n"
                                 "  -- a ';' inside the body\n"
                                 "  SELECT TRIM(VERSAO_BANCO) FROM CONFIGURACOES INTO :V;\n"
                                 "  SUSPEND;\n"
                                 "END^\n"
                                 "SET TERM ; ^\n"
                                 "UPDATE CONFIGURACOES SET VERSAO_BANCO = '2', "
                                 "VERSAO_BANCO_CORRECAO = '0';\n";

class UpdateDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("atualizacao"));
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(configDb_));
        banco_.open();
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco_.close();

        scripts_ = dir_ + QStringLiteral("/servidor/scripts36");
        t::writeFile(scripts_ + QStringLiteral("/ListaScript.txt"), Lista);
        t::writeFile(scripts_ + QStringLiteral("/v2_coluna.sql"), Coluna);
        t::writeFile(scripts_ + QStringLiteral("/v2_proc.sql"), Procedimento);

        QJsonObject pastas{{QStringLiteral("SCRIPTS\\S36"), scripts_}};
        simulador_ = t::simuladorDoAgente(dir_, configDb_,
                                          {{QStringLiteral("versao_banco"), QStringLiteral("2.0")},
                                           {QStringLiteral("folders"), pastas}});

        t::preencheConfigFtp(central_);
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, t::configuracaoAgente(&central_, simulador_->port()));
        t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                     QStringLiteral("3=/bancos/GESTAO.FDB\n"));
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    Execucao atualiza() {
        return t::executaAgente({QStringLiteral("--config"), ini_, QStringLiteral("update-db")},
                                t::ambienteAgente(dir_));
    }

    // The agent itself, headless, in the background.
    t::AgenteEmExecucao& iniciaAgente() {
        agente_ = std::make_unique<t::AgenteEmExecucao>(
            QStringList{QStringLiteral("--config"), ini_, QStringLiteral("--headless")},
            t::ambienteAgente(dir_));
        return *agente_;
    }

    QString log() const {
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }

    // The configuration database's version and new column ("-" when it is missing).
    QString versao() {
        banco_.open();
        const db::SqlResult r = banco_.query(QStringLiteral("select * from CONFIGURACOES"));
        const QString v = r.value(0, QStringLiteral("VERSAO_BANCO")).toString().trimmed() +
                          QLatin1Char('.') +
                          r.value(0, QStringLiteral("VERSAO_BANCO_CORRECAO")).toString().trimmed();
        const QString coluna = r.hasColumn(QStringLiteral("NOVA_COLUNA"))
                                   ? r.value(0, QStringLiteral("NOVA_COLUNA")).toString()
                                   : QStringLiteral("-");
        banco_.close();
        return v + QLatin1Char(' ') + coluna;
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    QString scripts_;
    db::FbConnection banco_;
    t::CentralDb central_;
    std::unique_ptr<t::AppServerSim> simulador_;
    std::unique_ptr<t::AgenteEmExecucao> agente_;
};

} // namespace

TEST_F(UpdateDbTest, TheAgentAppliesTheUpdateAtStartUpAndGoesOn) {
    t::AgenteEmExecucao& agente = iniciaAgente();
    ASSERT_TRUE(agente.esperaExecucao(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"), 120000))
        << log().toStdString() << agente.erro().toStdString();
    EXPECT_EQ(versao(), QStringLiteral("2.0 nova"));
    banco_.open();
    EXPECT_EQ(banco_.query(QStringLiteral("select V from VERSAO_ATUAL")).value(0, 0).toString(),
              QStringLiteral("2"));
    banco_.close();
    const QString saida = agente.saida();
    // The script list shows each row by its file of the condition's true side (the column's
    // row ran its alternative, v2_coluna.sql).
    EXPECT_TRUE(saida.contains(QStringLiteral("Script: ja_tem.sql"))) << saida.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("Concluído: v2_proc.sql"))) << saida.toStdString();
    const QJsonObject estado = simulador_->estado();
    EXPECT_EQ(estado.value(QStringLiteral("reported_db_version")).toString(),
              QStringLiteral("2.0"));
    EXPECT_EQ(estado.value(QStringLiteral("updating_machine")).toString(), QString());
    agente.processo().terminate();
    EXPECT_TRUE(agente.processo().waitForFinished(30000));
}

TEST_F(UpdateDbTest, AnotherMachineUpdatingEndsTheStartWithoutRunningScripts) {
    simulador_->configura({{QStringLiteral("updating_machine"), QStringLiteral("ESTACAO02")}});
    t::AgenteEmExecucao& agente = iniciaAgente();
    ASSERT_TRUE(agente.processo().waitForFinished(120000));
    EXPECT_NE(agente.codigo(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("Já existe uma atualização de Banco de Dados em "
                                              "andamento")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("ESTACAO02")));
    EXPECT_FALSE(log().contains(QStringLiteral("Agente em execução")));
    EXPECT_EQ(versao(), QStringLiteral("1.0 -"));
    EXPECT_TRUE(simulador_->chamadasDe(QStringLiteral("GetFile")).isEmpty());

    // update-db says the same, with its exit code.
    const Execucao r = atualiza();
    EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
    EXPECT_EQ(versao(), QStringLiteral("1.0 -"));
}

TEST_F(UpdateDbTest, UpdateDbExitCodes) {
    // A script the list names is missing on the server: not updated.
    QFile::remove(scripts_ + QStringLiteral("/v2_proc.sql"));
    Execucao r = atualiza();
    EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
    EXPECT_TRUE(
        log().contains(QStringLiteral("O script \"v2_proc.sql\" é requerido pelo "
                                      "sistema, porém ele não foi encontrado no servidor!")))
        << log().toStdString();
    EXPECT_EQ(versao(), QStringLiteral("1.0 nova"));

    // With the script there: up to date, 0; the column's row now picks its other file.
    t::writeFile(scripts_ + QStringLiteral("/v2_proc.sql"), Procedimento);
    t::writeFile(scripts_ + QStringLiteral("/ja_tem.sql"), "-- nada a fazer\n");
    r = atualiza();
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();
    EXPECT_EQ(versao(), QStringLiteral("2.0 nova"));
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(), QString());

    // Up to date already: the list runs again (its conditions make it idempotent; its last
    // row has nothing left to run), the database is at the server's version: 0.
    r = atualiza();
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString();

    // The server expects a version no script reaches: the start-up's update does not
    // complete, 1.
    simulador_->configura({{QStringLiteral("versao_banco"), QStringLiteral("3.0")}});
    r = atualiza();
    EXPECT_EQ(r.codigo, 1);
    EXPECT_EQ(versao(), QStringLiteral("2.0 nova"));
}
