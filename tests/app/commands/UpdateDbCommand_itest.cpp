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

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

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

// What every test here runs the agent on: a configuration database at 1.0 with system 3
// (Gestão, selected for backup) in a folder of its own, the application server at 2.0 with
// the scripts of the folder scripts_, a fresh central database, the settings file.
class SiteDeAtualizacao : public ::testing::Test {
protected:
    // The configuration database, system 3 in it.
    void criaBanco(const QString& nome) {
        dir_ = t::scratchDir(nome);
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(configDb_));
        banco_.open();
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco_.close();
        scripts_ = dir_ + QStringLiteral("/servidor/scripts36");
    }

    // The server, the central database, the settings file, the client INI naming
    // `bancoGestao` as system 3's database, the run-time folder.
    void criaServidor(const QString& bancoGestao) {
        QJsonObject pastas{{QStringLiteral("SCRIPTS\\S36"), scripts_}};
        simulador_ = t::simuladorDoAgente(dir_, configDb_,
                                          {{QStringLiteral("versao_banco"), QStringLiteral("2.0")},
                                           {QStringLiteral("folders"), pastas}});
        t::preencheConfigFtp(central_);
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, t::configuracaoAgente(&central_, simulador_->port()));
        t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                     QStringLiteral("3=%1\n").arg(bancoGestao));
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    QString log() const {
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    QString scripts_;
    db::FbConnection banco_;
    t::CentralDb central_;
    std::unique_ptr<t::AppServerSim> simulador_;
};

class UpdateDbTest : public SiteDeAtualizacao {
protected:
    void SetUp() override {
        criaBanco(QStringLiteral("atualizacao"));
        t::writeFile(scripts_ + QStringLiteral("/ListaScript.txt"), Lista);
        t::writeFile(scripts_ + QStringLiteral("/v2_coluna.sql"), Coluna);
        t::writeFile(scripts_ + QStringLiteral("/v2_proc.sql"), Procedimento);
        criaServidor(QStringLiteral("/bancos/GESTAO.FDB"));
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
    // A script the list names is missing on the server: not updated, and what the list
    // had applied before it (the new column) is undone from the safety copy.
    QFile::remove(scripts_ + QStringLiteral("/v2_proc.sql"));
    Execucao r = atualiza();
    EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
    EXPECT_TRUE(
        log().contains(QStringLiteral("O script \"v2_proc.sql\" é requerido pelo "
                                      "sistema, porém ele não foi encontrado no servidor!")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("o banco foi restaurado da cópia de segurança")))
        << log().toStdString();
    EXPECT_EQ(versao(), QStringLiteral("1.0 -"));

    // With the script there: up to date, 0 (the column's row runs v2_coluna.sql again, the
    // column having gone with the undone update).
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

// ---- An update cut half-way -------------------------------------------------------------------

namespace {

// Version 2.0 in three scripts: a new table filled with many rows, changes to a table that
// is there (rows removed, a column added and filled), and the version itself.
const char* const ListaEmTres = "# 2.0\r\n"
                                ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_dados.sql;\r\n"
                                ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_historico.sql;\r\n"
                                ";0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_versao.sql;\r\n";
const char* const Historico = "DELETE FROM HISTORICO WHERE ID > 500;\n"
                              "ALTER TABLE HISTORICO ADD MARCA VARCHAR(10);\n"
                              "COMMIT;\n"
                              "UPDATE HISTORICO SET MARCA = 'v2';\n";
const char* const Versao = "UPDATE CONFIGURACOES SET VERSAO_BANCO = '2', "
                           "VERSAO_BANCO_CORRECAO = '0';\n";
constexpr int LinhasHistorico = 1000;

// The script of the new table: CREATE TABLE, then one INSERT per row.
QByteArray dadosNovos(int linhas) {
    QByteArray s = "CREATE TABLE DADOS_NOVOS (ID INTEGER NOT NULL PRIMARY KEY, "
                   "TEXTO VARCHAR(40));\n";
    s.reserve(linhas * 64);
    for (int i = 1; i <= linhas; ++i) {
        s += "INSERT INTO DADOS_NOVOS (ID, TEXTO) VALUES (" + QByteArray::number(i) + ", 'linha " +
             QByteArray::number(i) + "');\n";
    }
    return s;
}

// The configuration database as a test looks at it.
struct EstadoBanco {
    QString versao;
    int dadosNovos = -1; // rows of DADOS_NOVOS; -1: no such table
    int historico = -1;
    bool marca = false; // HISTORICO has the column MARCA
};

// A configuration database with system 3 (Gestão, selected for backup: GESTAO.FDB, kept
// locally, nothing sent) and the table HISTORICO of LinhasHistorico rows; the server's
// list takes it to 2.0 in three scripts.
class AtualizacaoCortadaSite : public SiteDeAtualizacao {
protected:
    void SetUp() override {
        criaBanco(QStringLiteral("cortada"));
        gestao_ = dir_ + QStringLiteral("/bancos/GESTAO.FDB");
        QDir().mkpath(dir_ + QStringLiteral("/bancos"));
        {
            db::FbConnection app;
            app.setParams(t::firebirdParams(t::firebirdLocation(gestao_)));
            app.createDatabase();
            app.execute(QStringLiteral("CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY)"));
            app.execute(QStringLiteral("INSERT INTO CLIENTES VALUES (1)"));
        }
        banco_.open();
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0, "
                           "ENTIDADEFTP = 'E1'"));
        banco_.execute(QStringLiteral(
            "CREATE TABLE HISTORICO (ID INTEGER NOT NULL PRIMARY KEY, TEXTO VARCHAR(40))"));
        banco_.startTransaction();
        for (int i = 1; i <= LinhasHistorico; ++i) {
            banco_.execute(QStringLiteral("INSERT INTO HISTORICO VALUES (?, ?)"),
                           {i, QStringLiteral("registro %1").arg(i)});
        }
        banco_.commit();
        banco_.close();

        t::writeFile(scripts_ + QStringLiteral("/ListaScript.txt"), ListaEmTres);
        t::writeFile(scripts_ + QStringLiteral("/v2_historico.sql"), Historico);
        t::writeFile(scripts_ + QStringLiteral("/v2_versao.sql"), Versao);
        criaServidor(t::firebirdLocation(gestao_));
    }

    void dados(int linhas) {
        linhas_ = linhas;
        t::writeFile(scripts_ + QStringLiteral("/v2_dados.sql"), dadosNovos(linhas));
    }

    QStringList argumentos(const QStringList& resto) const {
        return QStringList{QStringLiteral("--config"), ini_} + resto;
    }
    Execucao executa(const QStringList& resto) {
        return t::executaAgente(argumentos(resto), t::ambienteAgente(dir_), {}, 600000);
    }

    QString marca() const { return dir_ + QStringLiteral("/programa/atualizacao_banco.json"); }
    QStringList bkp() const {
        return QDir(dir_ + QStringLiteral("/bancos/BKP")).entryList({QStringLiteral("*.zip")});
    }

    std::optional<int> linhas(db::FbConnection& c, const QString& tabela) {
        try {
            return c.query(QStringLiteral("select count(*) from ") + tabela).value(0, 0).toInt();
        } catch (const db::DbError&) {
            return std::nullopt;
        }
    }

    EstadoBanco estado() {
        db::FbConnection c;
        c.setParams(t::firebirdParams(configDb_));
        c.open();
        EstadoBanco e;
        e.versao = VersaoBancoConfiguracao(c);
        e.dadosNovos = linhas(c, QStringLiteral("DADOS_NOVOS")).value_or(-1);
        e.historico = linhas(c, QStringLiteral("HISTORICO")).value_or(-1);
        e.marca = c.query(QStringLiteral("select * from HISTORICO where ID = 1"))
                      .hasColumn(QStringLiteral("MARCA"));
        return e;
    }

    // Waits until the simulator holds (without an answer) a call of `metodo` one of whose
    // arguments holds `argumento`; false when the agent ended first or two minutes passed.
    bool esperaChamadaRetida(t::AgenteEmExecucao& agente, const QString& metodo,
                             const QString& argumento) {
        QDeadlineTimer prazo(120000);
        while (!prazo.hasExpired() && agente.processo().state() != QProcess::NotRunning) {
            for (const QJsonObject& c : simulador_->chamadasDe(metodo)) {
                const QJsonArray args = c.value(QStringLiteral("args")).toArray();
                const bool nomeia = std::any_of(args.begin(), args.end(), [&](const QJsonValue& a) {
                    return a.toString().contains(argumento);
                });
                if (nomeia && c.value(QStringLiteral("status")).toInt() == 0) {
                    return true;
                }
            }
            agente.processo().waitForFinished(100);
        }
        return false;
    }

    // Waits until DADOS_NOVOS holds at least `minimo` rows (committed); the rows seen, or
    // nothing when the agent ended first or two minutes passed.
    std::optional<int> esperaLinhas(t::AgenteEmExecucao& agente, int minimo) {
        db::FbConnection c;
        c.setParams(t::firebirdParams(configDb_));
        QDeadlineTimer prazo(120000);
        while (!prazo.hasExpired() && agente.processo().state() != QProcess::NotRunning) {
            c.open();
            const std::optional<int> n = linhas(c, QStringLiteral("DADOS_NOVOS"));
            c.close();
            if (n && *n >= minimo) {
                return n;
            }
            agente.processo().waitForFinished(50);
        }
        return std::nullopt;
    }

    void mata(t::AgenteEmExecucao& agente) {
        agente.sinaliza(SIGKILL);
        ASSERT_TRUE(agente.processo().waitForFinished(10000));
        ASSERT_EQ(agente.processo().exitStatus(), QProcess::CrashExit);
    }

    // The version before, whole: nothing of 2.0.
    void esperaVersaoAnterior() {
        const EstadoBanco e = estado();
        EXPECT_EQ(e.versao, QStringLiteral("1.0"));
        EXPECT_EQ(e.dadosNovos, -1);
        EXPECT_EQ(e.historico, LinhasHistorico);
        EXPECT_FALSE(e.marca);
    }
    // 2.0, whole.
    void esperaVersaoNova() {
        const EstadoBanco e = estado();
        EXPECT_EQ(e.versao, QStringLiteral("2.0"));
        EXPECT_EQ(e.dadosNovos, linhas_);
        EXPECT_EQ(e.historico, 500);
        EXPECT_TRUE(e.marca);
    }

    QString gestao_;
    int linhas_ = 0;
};

// Where the update is cut, and who was running it.
struct Corte {
    const char* nome;
    bool agente;        // the headless agent's start-up (else `update-db`)
    const char* retida; // the script whose fetch the server holds; nullptr: none
    int linhas;         // rows of v2_dados.sql
    int matarComLinhas; // SIGKILL once DADOS_NOVOS has this many rows (0: at the held fetch)
};

void PrintTo(const Corte& corte, std::ostream* os) {
    *os << corte.nome;
}

const Corte Cortes[] = {
    {"UpdateDbAntesDoPrimeiroComando", false, "v2_dados.sql", 2000, 0},
    {"UpdateDbNoMeioDeUmScriptGrande", false, nullptr, 60000, 5000},
    {"UpdateDbEntreDoisScripts", false, "v2_historico.sql", 2000, 0},
    {"UpdateDbAntesDeGravarAVersao", false, "v2_versao.sql", 2000, 0},
    {"AgenteAntesDoPrimeiroComando", true, "v2_dados.sql", 2000, 0},
    {"AgenteNoMeioDeUmScriptGrande", true, nullptr, 60000, 5000},
    {"AgenteEntreDoisScripts", true, "v2_historico.sql", 2000, 0},
    {"AgenteAntesDeGravarAVersao", true, "v2_versao.sql", 2000, 0},
};

class AtualizacaoCortadaTest : public AtualizacaoCortadaSite,
                               public ::testing::WithParamInterface<Corte> {};

} // namespace

// The update (by `update-db`, or by the headless agent's start-up) killed with SIGKILL at one
// point of the list. The next start (here a backup from the command line, with automatic
// updating frozen on the server so that it does not try again at once) puts the database
// back from its safety copy, whole, clears the server's record of this machine as the one
// updating, and backs up; `status` warns. The update tried again then completes.
TEST_P(AtualizacaoCortadaTest, TheNextStartPutsTheDatabaseBackAndTheUpdateIsTriedAgain) {
    const Corte& corte = GetParam();
    dados(corte.linhas);
    if (corte.retida != nullptr) {
        simulador_->configura({{QStringLiteral("hang"),
                                QJsonObject{{QStringLiteral("PropertsFile"),
                                             QJsonObject{{QStringLiteral("args"),
                                                          QString::fromLatin1(corte.retida)}}}}}});
    }
    {
        t::AgenteEmExecucao agente(argumentos(corte.agente
                                                  ? QStringList{QStringLiteral("--headless")}
                                                  : QStringList{QStringLiteral("update-db")}),
                                   t::ambienteAgente(dir_));
        if (corte.retida != nullptr) {
            ASSERT_TRUE(esperaChamadaRetida(agente, QStringLiteral("PropertsFile"),
                                            QString::fromLatin1(corte.retida)))
                << log().toStdString() << agente.erro().toStdString();
        } else {
            const std::optional<int> vistas = esperaLinhas(agente, corte.matarComLinhas);
            ASSERT_TRUE(vistas) << log().toStdString() << agente.erro().toStdString();
            ASSERT_LT(*vistas, corte.linhas) << "the script ran to its end before the kill";
        }
        mata(agente);
    }
    // Cut: the marker names a copy that is there; the server takes this machine for the
    // one updating.
    const QJsonObject dadosMarca = QJsonDocument::fromJson(t::readFile(marca()).toUtf8()).object();
    const QString copia = dadosMarca.value(QStringLiteral("copia")).toString();
    ASSERT_TRUE(QFileInfo(copia).isFile()) << t::readFile(marca()).toStdString();
    EXPECT_EQ(dadosMarca.value(QStringLiteral("versao_anterior")).toString(),
              QStringLiteral("1.0"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(marca()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the marker is the agent's alone";
    EXPECT_FALSE(
        simulador_->estado().value(QStringLiteral("updating_machine")).toString().isEmpty());

    simulador_->configura(
        {{QStringLiteral("hang"), QJsonObject{}}, {QStringLiteral("auto_update"), false}});
    simulador_->liberaPendentes();
    const Execucao status = executa({QStringLiteral("status")});
    EXPECT_TRUE(status.saida.contains(QStringLiteral("AVISO atualização do banco de configuração "
                                                     "interrompida")))
        << status.saida.toStdString();

    // The next start: put back, whole, and a backup.
    const Execucao backup =
        executa({QStringLiteral("backup"), QStringLiteral("--system"), QStringLiteral("3")});
    EXPECT_EQ(backup.codigo, 0) << backup.erro.toStdString() << log().toStdString();
    EXPECT_EQ(bkp().size(), 1) << bkp().join(QLatin1Char(' ')).toStdString();
    esperaVersaoAnterior();
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_TRUE(QFileInfo(copia).isFile()) << "the copy is kept";
    EXPECT_EQ(log().count(QStringLiteral("foi interrompida; o banco foi restaurado da cópia de "
                                         "segurança ") +
                          copia + QStringLiteral(" (versão 1.0)")),
              1)
        << log().toStdString();
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(), QString());
    EXPECT_TRUE(executa({QStringLiteral("status")}).saida.contains(QStringLiteral("AVISO ")));

    // Tried again: complete, and nothing is left to warn of.
    simulador_->configura({{QStringLiteral("auto_update"), true}});
    const Execucao r = executa({QStringLiteral("update-db")});
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();
    esperaVersaoNova();
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_FALSE(executa({QStringLiteral("status")}).saida.contains(QStringLiteral("AVISO")));
}

INSTANTIATE_TEST_SUITE_P(Cortes, AtualizacaoCortadaTest, ::testing::ValuesIn(Cortes),
                         [](const ::testing::TestParamInfo<Corte>& caso) {
                             return std::string(caso.param.nome);
                         });

// The headless agent started with a cut update left behind, and an update that now fails
// (a statement of the list fails): the database is put back from the copy of the cut update,
// then from the copy of the failed one, and the agent goes on with it: one program-log
// line, a warning in `status`, and the backup a remote request asks for. The update tried
// again once the list is mended completes.
TEST_F(AtualizacaoCortadaSite, TheAgentStartedAfterACutUpdateThatFailsAgainStillBacksUp) {
    dados(2000);
    simulador_->configura({{QStringLiteral("hang"),
                            QJsonObject{{QStringLiteral("PropertsFile"),
                                         QJsonObject{{QStringLiteral("args"),
                                                      QStringLiteral("v2_historico.sql")}}}}}});
    {
        t::AgenteEmExecucao cortado(argumentos({QStringLiteral("update-db")}),
                                    t::ambienteAgente(dir_));
        ASSERT_TRUE(esperaChamadaRetida(cortado, QStringLiteral("PropertsFile"),
                                        QStringLiteral("v2_historico.sql")))
            << log().toStdString();
        mata(cortado);
    }
    ASSERT_TRUE(QFileInfo::exists(marca()));
    simulador_->configura({{QStringLiteral("hang"), QJsonObject{}}});
    simulador_->liberaPendentes();
    const QByteArray quebrado = "DELETE FROM HISTORICO WHERE ID > 500;\n"
                                "INSERT INTO TABELA_QUE_NAO_EXISTE VALUES (1);\n";
    t::writeFile(scripts_ + QStringLiteral("/v2_historico.sql"), quebrado);
    {
        db::MySqlConnection c;
        central_.connect(c);
        c.execute(
            QStringLiteral("INSERT INTO app_bkp (bkp_codsis, bkp_entidade) VALUES (3, 'E1')"));
    }

    t::AgenteEmExecucao agente(argumentos({QStringLiteral("--headless")}), t::ambienteAgente(dir_));
    ASSERT_TRUE(agente.esperaExecucao(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"), 180000))
        << log().toStdString() << agente.erro().toStdString();
    esperaVersaoAnterior();
    EXPECT_FALSE(QFileInfo::exists(marca()));
    EXPECT_EQ(log().count(QStringLiteral("foi interrompida; o banco foi restaurado da cópia")), 1)
        << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("não foi concluída (a lista parou numa falha")), 1)
        << log().toStdString();
    const Execucao status = executa({QStringLiteral("status")});
    EXPECT_TRUE(status.saida.contains(
        QStringLiteral("AVISO atualização do banco de configuração não concluída")))
        << status.saida.toStdString();
    EXPECT_TRUE(status.saida.contains(QStringLiteral("segue com o banco na versão 1.0")))
        << status.saida.toStdString();

    // The remote request's poll (every two minutes) backs system 3 up.
    QDeadlineTimer prazo(300000);
    while (bkp().isEmpty() && !prazo.hasExpired() &&
           agente.processo().state() != QProcess::NotRunning) {
        agente.processo().waitForFinished(1000);
    }
    ASSERT_EQ(bkp().size(), 1) << log().toStdString();
    EXPECT_TRUE(bkp()[0].startsWith(QStringLiteral("GESTAO_")));
    agente.sinaliza(SIGTERM);
    ASSERT_TRUE(agente.terminou(60000));

    t::writeFile(scripts_ + QStringLiteral("/v2_historico.sql"), Historico);
    const Execucao r = executa({QStringLiteral("update-db")});
    EXPECT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();
    esperaVersaoNova();
    EXPECT_FALSE(executa({QStringLiteral("status")}).saida.contains(QStringLiteral("AVISO")));
}
