// The updater engine against the application-server simulator (the list and the scripts
// in its SCRIPTS\S36 folder) and the Firebird test server (the configuration database).

#include "config/ConfigStore.h"
#include "support/RecordingUpdaterView.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"
#include "updater/UpdaterEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// The salt and clock user are handed to the simulator when it starts, and Maquina is the client's
// machine name; the server records that name as updating_machine while this client runs a list.
const QString Sal = QStringLiteral("Sal-De-Teste-4471");
const QString UsuarioRelogio = QStringLiteral("RELOGIOTESTE");
const QString Maquina = QStringLiteral("SERVIDOR-TESTE");

// One script per mark: it inserts its name into MARCAS.
QByteArray marca(const char* nome) {
    return QByteArray("-- marca\nINSERT INTO MARCAS (NOME) VALUES ('") + nome + "');\n";
}

// Every test gets a fresh scratch folder, a Firebird configuration database with a MARCAS table, a
// simulator that serves the scripts folder, and a client with a fixed identity; each test writes
// the list and scripts it needs.
class ListaScriptTest : public t::SimuladorTest {
protected:
    void SetUp() override {
        criaPasta(QStringLiteral("listascript"));
        // Scripts live one level below pasta_/servidor, so a list entry "..\fora.sql" points at a
        // file written in pasta_/servidor, outside the served folder.
        scripts_ = pasta_ + QStringLiteral("/servidor/scripts36");
        QDir().mkpath(scripts_);

        local_ = t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(local_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(local_));
        banco_.open();
        // MARCAS is how the tests see which scripts ran: each mark script inserts its own name
        // there.
        banco_.execute(QStringLiteral("CREATE TABLE MARCAS (NOME VARCHAR(20))"));
        // VERSAO_BANCO = '1' is the value every condition compares against: "= 1" and "> 0" hold,
        // "< 0" does not.
        banco_.execute(QStringLiteral(
            "UPDATE CONFIGURACOES SET VERSAO_BANCO = '1', VERSAO_BANCO_CORRECAO = '0'"));
        banco_.close();

        QJsonObject config;
        config[QStringLiteral("database")] = local_;
        QJsonObject pastas;
        // The key is the server-side folder name; mapping it to scripts_ makes ListaScript.txt and
        // every script the engine fetches the files servidor() wrote.
        pastas[QStringLiteral("SCRIPTS\\S36")] = scripts_;
        config[QStringLiteral("folders")] = pastas;
        iniciaSimulador(config, {Sal, UsuarioRelogio});
        // The identity's first item, Maquina, is the name later checked in the server's
        // updating_machine state.
        criaCliente(
            {.portaAtualizador = 512,
             .identidade = {Maquina, QStringLiteral("DISCO-1"), QStringLiteral("0A0B0C0D")}});
    }

    // The engine keeps pointers to banco_, visao_ and the base fixture's client, download and
    // settings, so it is destroyed before the connection closes and the base tears those down.
    void TearDown() override {
        a_.reset();
        banco_.close();
        SimuladorTest::TearDown();
    }

    // Writes a file straight into the served scripts folder, replacing any file of that name;
    // lista() uses it to write the list the engine fetches.
    void servidor(const QString& nome, const QByteArray& conteudo) {
        t::writeFile(scripts_ + QLatin1Char('/') + nome, conteudo);
    }
    void lista(const QByteArray& conteudo) {
        servidor(QStringLiteral("ListaScript.txt"), conteudo);
    }

    // Each call builds a new engine and drops the previous one, so a loop case starts with no
    // leftover run state; the returned reference lasts until the next call or TearDown.
    AtualizadorBD& assistente() {
        a_ = std::make_unique<AtualizadorBD>(
            ContextoAtualizador{cliente_.get(), download_.get(), &settings_}, &banco_, visao_);
        return *a_;
    }

    // Reads through a connection of its own, not banco_, and sorts by name, so expected lists are
    // written in alphabetical order, e.g. {"a", "d"} whatever order the rows ran.
    QStringList marcas() {
        db::FbConnection c;
        c.setParams(t::firebirdParams(local_));
        c.open();
        const db::SqlResult r = c.query(QStringLiteral("SELECT NOME FROM MARCAS ORDER BY NOME"));
        QStringList nomes;
        for (int i = 0; i < r.rowCount(); ++i) {
            nomes << r.value(i, 0).toString().trimmed();
        }
        return nomes;
    }

    QString log() const { return t::readFile(ProgramLog::filePath()); }

    QString scripts_;
    QString local_;
    db::FbConnection banco_;
    // Records what the engine shows: messages, pages, screens, scripts run, errors and editors;
    // tests assign a fresh one before each case so earlier records do not count.
    t::VisaoGravada visao_;
    std::unique_ptr<AtualizadorBD> a_;
};

} // namespace

// ---- Conditions ----------------------------------------------------------------------------

TEST_F(ListaScriptTest, Conditions) {
    // The executor is built directly on a state whose Banco is banco_, so its checks are tried one
    // by one without fetching or walking a list.
    EstadoAtualizador estado;
    estado.Banco = &banco_;
    ExecutorListaScript a(ContextoAtualizador{cliente_.get(), download_.get(), &settings_}, estado,
                          visao_);
    // Existing column true, missing column or missing table false, and none of the three shows a
    // message.
    EXPECT_TRUE(a.CampoExiste(QStringLiteral("CONFIGURACOES"), QStringLiteral("VERSAO_BANCO")));
    EXPECT_FALSE(a.CampoExiste(QStringLiteral("CONFIGURACOES"), QStringLiteral("NAO_HA")));
    EXPECT_FALSE(a.CampoExiste(QStringLiteral("NAO_EXISTE"), QStringLiteral("X")));
    EXPECT_TRUE(visao_.mensagens.isEmpty()) << "the column check is silent";

    struct Caso {
        const char* operador;
        const char* valor;
        bool esperado;
    };
    // Traced against VERSAO_BANCO = '1': "=" "1" true, "=" "2" false, "<>" "1" false, " > " "0"
    // true with spaces round the operator, "<" "0" false, LIKE "1%" true; a value holding quotes
    // is compared as one value and matches nothing.
    const Caso casos[] = {
        {"=", "1", true},  {"=", "2", false},    {"<>", "1", false},           {" > ", "0", true},
        {"<", "0", false}, {"LIKE", "1%", true}, {"=", "1' OR '1'='1", false},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(a.CondicaoVerdadeira(QStringLiteral("CONFIGURACOES"),
                                       QStringLiteral("VERSAO_BANCO"), QString::fromUtf8(c.valor),
                                       QString::fromUtf8(c.operador)),
                  c.esperado)
            << c.operador << " " << c.valor;
    }
    // None of these comparisons shows a message, the quoted value included.
    EXPECT_TRUE(visao_.mensagens.isEmpty())
        << visao_.mensagens.join(QLatin1Char('|')).toStdString();

    // An operator outside the comparison operators is refused: false, a log line, no query.
    EXPECT_FALSE(a.CondicaoVerdadeira(QStringLiteral("CONFIGURACOES"),
                                      QStringLiteral("VERSAO_BANCO"), QStringLiteral("x"),
                                      QStringLiteral("= '1' OR 1=1 OR VERSAO_BANCO =")));
    EXPECT_TRUE(log().contains(QStringLiteral("Condição recusada"))) << log().toStdString();
    EXPECT_TRUE(visao_.mensagens.isEmpty());

    // A table that does not exist: the database's own message in a message box, false.
    EXPECT_FALSE(a.CondicaoVerdadeira(QStringLiteral("NAO_EXISTE"), QStringLiteral("X"),
                                      QStringLiteral("1"), QStringLiteral("=")));
    ASSERT_EQ(visao_.mensagens.size(), 1);
    EXPECT_TRUE(visao_.mensagens[0].contains(QStringLiteral("NAO_EXISTE")))
        << visao_.mensagens[0].toStdString();
}

// ---- Runs and their outcome ------------------------------------------------------------------

TEST_F(ListaScriptTest, OutcomeOfARun) {
    // rodaram lists MARCAS after the run in sorted order; conclui is what ConcluiuAtualizacao must
    // return.
    struct Caso {
        const char* nome;
        QByteArray lista;
        QStringList rodaram; // MARCAS afterwards
        bool conclui;
    };
    // Each list line starts with its own delimiter, then the type (0 SQL, 1 isql), table, column,
    // operator, value, script and alternative; the outcome is true only when no row ran anything
    // or the last row ran an SQL script to its end. Comparisons trace: "= 1" holds, so a.sql; "<
    // 0" fails, so the alternative d.sql.
    const Caso casos[] = {
        {"no condition holds, no alternative: nothing to do",
         "|0|NAO_EXISTE|X|||a.sql|\n|0|CONFIGURACOES|NAO_HA|||b.sql|\n",
         {},
         true},
        {"the last row ran a script to its end",
         "|0|CONFIGURACOES|NAO_HA|||a.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||b.sql|\n",
         {QStringLiteral("b")},
         true},
        {"earlier rows ran, the last one ran nothing",
         "|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|0|NAO_EXISTE|X|||b.sql|\n",
         {QStringLiteral("a")},
         false},
        {"a missing column runs the alternative",
         "|0|CONFIGURACOES|NAO_HA|||a.sql|b.sql\n",
         {QStringLiteral("b")},
         true},
        {"comparisons pick the file, delimiters per line",
         "|0|CONFIGURACOES|VERSAO_BANCO|=|1|a.sql|b.sql\n;0;CONFIGURACOES;VERSAO_BANCO;<;0;c.sql;d."
         "sql\n",
         {QStringLiteral("a"), QStringLiteral("d")},
         true},
        {"a refused operator counts as false",
         "|0|CONFIGURACOES|VERSAO_BANCO|; DELETE|1|a.sql|b.sql\n",
         {QStringLiteral("b")},
         true},
        {"an isql row runs nothing and concludes nothing",
         "|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|1|CONFIGURACOES|VERSAO_BANCO|||b.sql|\n",
         {QStringLiteral("a")},
         false},
        {"a name outside SCRIPTS fails the row",
         "|0|CONFIGURACOES|VERSAO_BANCO|||..\\fora.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n",
         {},
         false},
        {"a failure on the last line, stopped at the dialog, is no completed run",
         "|0|CONFIGURACOES|VERSAO_BANCO|||z.sql|\n",
         {QStringLiteral("z")},
         false},
        {"the test-only entry is dropped while the test version is off",
         "|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||em_teste.sql|\n",
         {QStringLiteral("a")},
         true},
    };
    // The scripts are written once for all cases; only the list changes between them.
    servidor(QStringLiteral("a.sql"), marca("a"));
    servidor(QStringLiteral("b.sql"), marca("b"));
    servidor(QStringLiteral("c.sql"), marca("c"));
    servidor(QStringLiteral("d.sql"), marca("d"));
    // z.sql inserts its mark first and then fails on a missing table, so "z" stays in MARCAS
    // although the run does not complete.
    servidor(QStringLiteral("z.sql"), marca("z") + "INSERT INTO NAO_EXISTE VALUES (1);\n");
    // Written outside the scripts folder, where "..\fora.sql" would resolve; the expected empty
    // MARCAS shows it never runs and the walk stops before a.sql.
    t::writeFile(pasta_ + QStringLiteral("/servidor/fora.sql"), marca("fora"));
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        {
            db::FbConnection limpa;
            limpa.setParams(t::firebirdParams(local_));
            limpa.open();
            limpa.execute(QStringLiteral("DELETE FROM MARCAS"));
        }
        lista(c.lista);
        visao_ = t::VisaoGravada{};
        AtualizadorBD& a = assistente();
        a.IniciaAtualizacao();
        EXPECT_EQ(marcas(), c.rodaram);
        EXPECT_EQ(a.ConcluiuAtualizacao(), c.conclui);
        // Walked to its end, unless a row failed (a refused name, a failed statement).
        const bool falhou = QByteArray(c.nome).contains("fails the row") ||
                            QByteArray(c.nome).contains("a failure on the last line");
        EXPECT_EQ(a.fimExecucao(), falhou ? AtualizadorBD::FimExecucao::ComFalha
                                          : AtualizadorBD::FimExecucao::Percorrida);
        // However the run ends here, the engine is closed, still reports AtualizandoBanco, and
        // progress stands at 100.
        EXPECT_TRUE(a.fechada());
        EXPECT_TRUE(a.AtualizandoBanco());
        EXPECT_EQ(visao_.posicao, 100);
        // The mark of this machine is cleared however the run ends.
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(),
                  QString());
        // banco_ is closed after each case, so the next engine starts from a closed connection.
        banco_.close();
    }
    // The refused name appears in the log as it was written; the isql message goes to ui_, the
    // base fixture's recorder, not to visao_.
    EXPECT_TRUE(log().contains(QStringLiteral("..\\fora.sql"))) << log().toStdString();
    EXPECT_TRUE(ui_.mensagens.contains(
        QStringLiteral("Recurso de executar pelo isql foi temporiamente removido!")));
}

TEST_F(ListaScriptTest, RegistersThisMachineWhileTheListRuns) {
    servidor(QStringLiteral("a.sql"), marca("a"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n");
    QString durante;
    // Called for each script line as it runs; the first call captures the server's
    // updating_machine mid-run, which must be this client's Maquina.
    visao_.aoLinha = [&](const QString&) {
        if (durante.isEmpty()) {
            durante = simulador_->estado().value(QStringLiteral("updating_machine")).toString();
        }
    };
    AtualizadorBD& a = assistente();
    // Set before executaModal, as in the other executaModal test; here the modal run returns true
    // for one row that runs a.sql to its end.
    a.setIntervaloAutoPressao(20);
    EXPECT_TRUE(a.executaModal());
    EXPECT_EQ(durante, Maquina);
    EXPECT_EQ(visao_.scripts, QStringList{QStringLiteral("a.sql")});
    EXPECT_EQ(visao_.concluidos, QList<bool>{true});
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(), QString());
    // The page and buttons of the run.
    bool viuAtualizando = false;
    // Every recorded screen of the Atualizando page must show "&Avançar" disabled and the updating
    // caption.
    for (const TelaAtualizador& tela : visao_.telas) {
        if (tela.pagina == PaginaAtualizador::Atualizando) {
            viuAtualizando = true;
            EXPECT_EQ(tela.Btn_Avancar.caption, QStringLiteral("&Avançar"));
            EXPECT_FALSE(tela.Btn_Avancar.habilitado);
            EXPECT_EQ(tela.lblNomeBD, QStringLiteral("Atualizando Banco de Dados"));
        }
    }
    EXPECT_TRUE(viuAtualizando);
}

// The list names EM_TESTE.SQL while the server's file is Em_teste.sql; the entry runs and the
// update counts as concluded.
TEST_F(ListaScriptTest, TheTestVersionRunsItsEntry) {
    servidor(QStringLiteral("Em_teste.sql"), marca("teste"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||EM_TESTE.SQL|\n");
    AtualizadorBD& a = assistente();
    a.IniciaAtualizacao();
    EXPECT_EQ(marcas(), QStringList{QStringLiteral("teste")});
    EXPECT_TRUE(a.ConcluiuAtualizacao());
}

// Two ways to miss a script: the first row's main script, and a missing column's alternative; the
// texts differ by one word. In both, a.sql never runs and the page stays open until its close box.
TEST_F(ListaScriptTest, AMissingScriptStopsOnItsPage) {
    struct Caso {
        QByteArray lista;
        QString texto;
    };
    const Caso casos[] = {
        {"|0|CONFIGURACOES|VERSAO_BANCO|||falta.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n",
         QStringLiteral("O script \"falta.sql\" é requerido pelo sistema, porém ele não foi "
                        "encontrado no servidor!")},
        {"|0|CONFIGURACOES|NAO_HA|||a.sql|falta.sql\n",
         QStringLiteral("O script \"falta.sql\" é requerido pelo sistema, porém não foi "
                        "encontrado no servidor!")},
    };
    servidor(QStringLiteral("a.sql"), marca("a"));
    for (const Caso& c : casos) {
        lista(c.lista);
        visao_ = t::VisaoGravada{};
        AtualizadorBD& a = assistente();
        a.IniciaAtualizacao();
        EXPECT_EQ(visao_.pagina(), QStringLiteral("ScriptNaoEncontrado"));
        EXPECT_EQ(a.tela().memoAtencao, c.texto);
        EXPECT_FALSE(a.fechada()) << "stays until the close box";
        EXPECT_FALSE(a.ConcluiuAtualizacao());
        EXPECT_EQ(a.fimExecucao(), AtualizadorBD::FimExecucao::Interrompida);
        EXPECT_TRUE(marcas().isEmpty());
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(),
                  QString());
        banco_.close();
    }
}

// No ListaScript.txt is written in this fresh folder, so fetching the list fails and the same page
// names the list file.
TEST_F(ListaScriptTest, AListThatCannotBeFetchedIsAFailedUpdate) {
    AtualizadorBD& a = assistente();
    a.IniciaAtualizacao();
    EXPECT_EQ(visao_.pagina(), QStringLiteral("ScriptNaoEncontrado"));
    EXPECT_TRUE(a.tela().memoAtencao.contains(QStringLiteral("\"ListaScript.txt\"")));
    EXPECT_FALSE(a.ConcluiuAtualizacao());
    EXPECT_EQ(a.fimExecucao(), AtualizadorBD::FimExecucao::Interrompida);
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(), QString());
}

// b.sql ends with a comment line after its INSERT, so cancelling on the 'b' line lets b finish,
// and c.sql, on the next row, never runs.
TEST_F(ListaScriptTest, CancelLetsTheScriptFinishAndStopsBeforeTheNextRow) {
    servidor(QStringLiteral("a.sql"), marca("a"));
    servidor(QStringLiteral("b.sql"), marca("b") + "-- fim de b\n");
    servidor(QStringLiteral("c.sql"), marca("c"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||b.sql|\n"
          "|0|CONFIGURACOES|VERSAO_BANCO|||c.sql|\n");
    AtualizadorBD& a = assistente();
    // Cancelar is called from inside the line callback, during the run, not after
    // IniciaAtualizacao returns.
    visao_.aoLinha = [&](const QString& linha) {
        if (linha.contains(QStringLiteral("'b'"))) {
            a.Cancelar();
        }
    };
    a.IniciaAtualizacao();
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // A cancelled run leaves the engine open on the Atualizando page until Fecha is called.
    EXPECT_FALSE(a.fechada());
    EXPECT_EQ(visao_.pagina(), QStringLiteral("Atualizando"));
    EXPECT_EQ(a.fimExecucao(), AtualizadorBD::FimExecucao::Interrompida);
    EXPECT_EQ(visao_.scripts, (QStringList{QStringLiteral("a.sql"), QStringLiteral("b.sql")}));
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(), QString());
    a.Fecha();
    EXPECT_TRUE(a.fechada());
}

TEST_F(ListaScriptTest, AFailedStatementEndsTheWalkAfterItsScript) {
    // "&Fechar" stops the script there; "Continua&r" lets it run to its end. Either way the
    // walk ends after it (b.sql never runs), and the outcome is false: the last row did not
    // run.
    struct Caso {
        bool continua;
        QStringList marcas;
        bool conclui;
    };
    const Caso casos[] = {{false, {}, false}, {true, {QStringLiteral("a")}, false}};
    // The failing statement comes before the mark, so under Fechar the mark never runs and under
    // Continuar it does: {} against {"a"}.
    servidor(QStringLiteral("a.sql"), "INSERT INTO NAO_EXISTE VALUES (1);\n" + marca("a"));
    servidor(QStringLiteral("b.sql"), marca("b"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||b.sql|\n");
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.continua ? "Continuar" : "Fechar");
        {
            db::FbConnection limpa;
            limpa.setParams(t::firebirdParams(local_));
            limpa.open();
            limpa.execute(QStringLiteral("DELETE FROM MARCAS"));
        }
        visao_ = t::VisaoGravada{};
        visao_.continuaNoErro = c.continua;
        AtualizadorBD& a = assistente();
        a.IniciaAtualizacao();
        // One error dialog each way, and the failed script is shown in one editor.
        EXPECT_EQ(visao_.errosMostrados.size(), 1);
        EXPECT_EQ(marcas(), c.marcas);
        EXPECT_EQ(a.ConcluiuAtualizacao(), c.conclui);
        EXPECT_TRUE(a.estado().GerouErroScript);
        EXPECT_EQ(a.fimExecucao(), AtualizadorBD::FimExecucao::ComFalha);
        EXPECT_EQ(visao_.editores.size(), 1) << "the error script is shown";
        EXPECT_TRUE(a.fechada());
        banco_.close();
    }
}

// An update script the executor refuses as it reads it (a statement larger than the
// server takes; a block comment left open, which would swallow the rest): the script
// stops there with the reason on the updater's screen and in the program log, the walk
// ends after it and the update did not complete. What ran before the refusal stays done.
TEST_F(ListaScriptTest, AScriptRefusedAsItIsReadEndsTheUpdate) {
    QByteArray grande = marca("a") + "INSERT INTO MARCAS (NOME) VALUES ('x'\r\n";
    grande += QByteArray("|| 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'\r\n")
                  .repeated(11 * 1024 * 1024 / 66);
    // The mark after the oversized statement never runs, so MARCAS holds only "a".
    grande += ");\r\n" + marca("c");
    const struct {
        const char* caso;
        QByteArray script;
        const char* motivo;
    } casos[] = {
        {"a statement over 10 MiB", grande, "O comando da linha 3 tem 11,"},
        {"an open block comment", marca("a") + "/* sem fim\n" + marca("c"),
         "comentário /* aberto na linha 3"},
    };
    servidor(QStringLiteral("b.sql"), marca("b"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n|0|CONFIGURACOES|VERSAO_BANCO|||b.sql|\n");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        {
            db::FbConnection limpa;
            limpa.setParams(t::firebirdParams(local_));
            limpa.open();
            limpa.execute(QStringLiteral("DELETE FROM MARCAS"));
        }
        servidor(QStringLiteral("a.sql"), c.script);
        visao_ = t::VisaoGravada{};
        AtualizadorBD& a = assistente();
        a.IniciaAtualizacao();
        // The mark before the refusal stays; the mark after it and b.sql, on the next row, do not
        // run.
        EXPECT_EQ(marcas(), QStringList{QStringLiteral("a")});
        EXPECT_FALSE(a.ConcluiuAtualizacao());
        EXPECT_TRUE(a.estado().GerouErroScript);
        ASSERT_EQ(visao_.mensagens.size(), 1) << visao_.mensagens.join('\n').toStdString();
        EXPECT_TRUE(visao_.mensagens[0].contains(QString::fromUtf8(c.motivo)))
            << visao_.mensagens[0].toStdString();
        EXPECT_TRUE(log().contains(QString::fromUtf8(c.motivo)));
        banco_.close();
    }
}

TEST_F(ListaScriptTest, AnotherMachineUpdatingRunsNothing) {
    servidor(QStringLiteral("a.sql"), marca("a"));
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||a.sql|\n");
    // The server already names another machine as updating before this client starts.
    QJsonObject outra;
    outra[QStringLiteral("updating_machine")] = QStringLiteral("ESTACAO02");
    simulador_->configura(outra);
    // Clearing the recorded calls leaves only this run's, so an empty PropertsFile list shows
    // nothing was fetched.
    simulador_->limpaChamadas();
    AtualizadorBD& a = assistente();
    a.setIntervaloAutoPressao(20);
    // Refused because another machine is updating; the page names that machine, nothing runs and
    // the server's mark is left as it was.
    EXPECT_FALSE(a.executaModal(true));
    EXPECT_EQ(visao_.pagina(), QStringLiteral("JaEstaAtualizando"));
    EXPECT_TRUE(a.tela().lblDispalyProcesso.endsWith(QStringLiteral("máquina: ESTACAO02")));
    EXPECT_EQ(a.fimExecucao(), AtualizadorBD::FimExecucao::NaoExecutada);
    EXPECT_TRUE(marcas().isEmpty());
    EXPECT_TRUE(simulador_->chamadasDe(QStringLiteral("PropertsFile")).isEmpty());
    EXPECT_EQ(simulador_->estado().value(QStringLiteral("updating_machine")).toString(),
              QStringLiteral("ESTACAO02"));
}

TEST_F(ListaScriptTest, AProgramRunsWithItsOutputInSaida) {
    // The program prints a line and its working directory, so Saida.txt shows both its output and
    // the folder it ran in.
    servidor(QStringLiteral("prog.sh"), "#!/bin/sh\necho saida-do-programa\npwd\n");
    lista("|0|CONFIGURACOES|VERSAO_BANCO|||prog.sh|\n");
    AtualizadorBD& a = assistente();
    a.IniciaAtualizacao();
    const QString saida = settings_.programPath(QStringLiteral("Saida.txt"));
    const QString texto = t::readFile(saida);
    EXPECT_TRUE(texto.contains(QStringLiteral("saida-do-programa"))) << texto.toStdString();
    EXPECT_TRUE(texto.contains(QStringLiteral("/SCRIPTS"))) << "runs in its folder";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(saida).constData(), &st), 0);
    // Saida.txt must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A program is a file run: the last row did not run an SQL script to its end.
    EXPECT_FALSE(a.ConcluiuAtualizacao());
    EXPECT_TRUE(a.estado().ExecutouAlgumScript);
}

TEST_F(ListaScriptTest, FreezeAndEnableAskTheServer) {
    // Each case starts from the opposite state: freezing starts with automatic update on, enabling
    // starts with it off.
    struct Caso {
        const char* nome;
        bool congela; // the freeze button on "Geral", else enable on the frozen page
        bool servidorAceita;
        bool automatica;     // the client's AtualizacaoAutomatica afterwards
        bool refaz;          // RefazProcesso afterwards
        bool servidorLigado; // the server's switch afterwards
    };
    // Accepted, the client and server switch together and RefazProcesso is set; refused, both keep
    // their starting value and RefazProcesso stays false.
    const Caso casos[] = {
        {"freeze accepted", true, true, false, true, false},
        {"freeze refused", true, false, true, false, true},
        {"enable accepted", false, true, true, true, true},
        {"enable refused", false, false, false, false, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // The simulator is reset each case; a refusal is made by failing
        // SetStatusAtualizacaoAutomatica with http500.
        simulador_->reinicia();
        QJsonObject config;
        config[QStringLiteral("auto_update")] = c.congela;
        QJsonObject falha;
        if (!c.servidorAceita) {
            falha[QStringLiteral("SetStatusAtualizacaoAutomatica")] = QStringLiteral("http500");
        }
        config[QStringLiteral("fail")] = falha;
        simulador_->configura(config);
        cliente_->setAtualizacaoAutomatica(c.congela);
        cliente_->setRefazProcesso(false);
        visao_ = t::VisaoGravada{};
        AtualizadorBD& a = assistente();
        if (c.congela) {
            a.Congelar();
        } else {
            a.TelaAtualizacaoCongelada();
            a.Habilitar();
            // After Habilitar, ClickCancelar returns false.
            EXPECT_FALSE(a.ClickCancelar());
        }
        EXPECT_TRUE(a.fechada());
        EXPECT_EQ(cliente_->AtualizacaoAutomatica(), c.automatica);
        EXPECT_EQ(cliente_->RefazProcesso(), c.refaz);
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("auto_update")).toBool(),
                  c.servidorLigado);
        if (c.congela && c.servidorAceita) {
            EXPECT_EQ(visao_.pagina(), QStringLiteral("AtualizacaoCongelada"));
        }
    }
    // Automatic update is turned back on in the client after the last case, whose enable refusal
    // leaves it off.
    cliente_->setAtualizacaoAutomatica(true);
}
