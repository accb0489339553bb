// The application-server client against the project's simulator
// (tools/appserver-sim/appserver_sim.py), started here on a free loopback port, and the
// Firebird test server for the configuration database.

#include "appserver/AppServerClient.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "config/ConfigStore.h"
#include "support/LoopbackPort.h"
#include "support/RecordingUi.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"
#include "ui/HeadlessUi.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <curl/curl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Passed with UsuarioRelogio to iniciaSimulador; the handshake test then expects every recorded
// call to pass the simulator's password check, with UsuarioRelogio as the user of each
// ultimoAcesso call and the client identifier as the user of every other call.
const QString Sal = QStringLiteral("Sal-De-Teste-4471");
const QString UsuarioRelogio = QStringLiteral("RELOGIOTESTE");

// Compared whole against ui.arquivoConexao, so any change to the client's wording must be made
// here too; this is the text for a Login that yields no token, whatever the cause.
const QString MsgSemServidor = QStringLiteral(
    "Esta versão exige ser inicializada a partir de um Servidor de Aplicação.\n"
    "Não foi encontrado o Servidor de Aplicação da Orvane Sistemas.\n"
    "Por favor confira o ini de conexão e insira o endereço ip do servidor corretamente.");
// Expected when the login succeeds but the server names no database location, for example a blank
// "  " value.
const QString MsgSemIdentificacao = QStringLiteral(
    "Não foi definido a identificação desse sistema no Servidor de Aplicação.\n"
    "Por favor, entre contato com o Suporte da Orvane Sistemas, e verifique porque a "
    "configuração desse sistema não está definida no Servidor de Aplicação.");
// Expected in ui.mensagens, not in the connection-file channel, when the named database cannot be
// opened.
const QString MsgSemBanco = QStringLiteral(
    "O Sistema não está conseguindo efetuar uma conexão com o Banco de Dados. Reinicie o "
    "Sistema e tente novamente, se a situação persistir contate o nosso suporte técnico.");
// Expected only after the database registration is refused on both the first attempt and the one
// retry after a new login.
const QString MsgCaiu = QStringLiteral("A conexão com o Servidor de Aplicação Caiu!");

// ---- The simulator ------------------------------------------------------------------------

// ---- The operator, as the handshake sees it -----------------------------------------------

// Processes events until the condition holds or the time is up.
bool esperaAte(const std::function<bool()>& condicao, int ms) {
    // Checks first, then pumps events for up to 20 ms and sleeps 20 ms, so signals queued to this
    // thread (ping hand-overs, QTimer ticks) are delivered while the test waits.
    QElapsedTimer relogio;
    relogio.start();
    while (relogio.elapsed() < ms) {
        if (condicao()) {
            return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    // One last check after the deadline, so a condition that became true during the final sleep is
    // not reported as a time-out; with a condition that is always false the function is simply an
    // event-pumping delay.
    return condicao();
}

// Turns the "args" array of one recorded call into strings; a missing call (an empty QJsonObject
// from value(0)) gives an empty list, and any non-string element becomes an empty string.
QStringList argumentos(const QJsonObject& chamada) {
    QStringList lista;
    for (const QJsonValue& v : chamada.value(QStringLiteral("args")).toArray()) {
        lista << v.toString();
    }
    return lista;
}

// Fixed host identity handed to the client as a factory; Login sends the first field cut to 15
// characters, so "SERVIDOR-DE-TESTE-01" becomes "SERVIDOR-DE-TES".
IdentidadeHost hostDeTeste() {
    return {QStringLiteral("SERVIDOR-DE-TESTE-01"), QStringLiteral("DISCO-42"),
            QStringLiteral("0A1B2C3D")};
}

// Fixture that starts the simulator per test and builds clients on it; it uses members of
// t::SimuladorTest such as pasta_, simulador_, settings_, cliente_ and pathServidor_.
class AppServerClientTest : public t::SimuladorTest {
protected:
    // The simulator's configuration sets what the server reports: the database location, the
    // repository folder, the entity code (4321, checked by GetCodigoEntidadeServidor) and the
    // database version "1.0", which matches criaBanco's default so a fresh start finds the
    // database current.
    void SetUp() override {
        criaPasta(QStringLiteral("appserver"));
        // Only the location is recorded here; the file is created by criaBanco, so tests that
        // never call it run with no database at all.
        local_ = t::firebirdLocation(pasta_ + QStringLiteral("/CONFIG.FDB"));
        QJsonObject config;
        config[QStringLiteral("database")] = local_;
        config[QStringLiteral("repository")] = QStringLiteral("C:\\Orvane\\ServidorApl\\ARQUIVOS");
        config[QStringLiteral("entity_code")] = 4321;
        config[QStringLiteral("versao_banco")] = QStringLiteral("1.0");
        iniciaSimulador(config, {Sal, UsuarioRelogio});
    }

    // A new client object on the simulator (or on another port). `ui` (a recording double
    // or the headless front end) gets both its messages and the updater's screens.
    template <class Ui> TfrmGetFile& novoCliente(Ui& ui, int porta = 0) {
        // The old client is destroyed before the new one is built, so its destructor (which waits
        // for its ping threads) finishes first; looping tests call novoCliente once per case and
        // rely on this.
        cliente_.reset();
        // The same ui object serves as both the message sink and the updater's screens;
        // pathServidor_ is the repository cache that CaminhoRepositorio reads and fills, as the
        // repository test shows by setting it before calling and checking it afterwards.
        cliente_ = std::make_unique<TfrmGetFile>(settings_, ui, ui, hostDeTeste, pathServidor_);
        // A port of 0 selects the simulator's own port; tests that need an unreachable server pass
        // another port.
        cliente_->setServidor(
            {QStringLiteral("127.0.0.1"), porta > 0 ? porta : simulador_->port(), 512});
        // Counts shutdown requests; this counter is not reset here, so looping tests either reset
        // it themselves or expect it to stay 0 across all cases.
        QObject::connect(cliente_.get(), &TfrmGetFile::pedeEncerramento,
                         [this] { ++pedidosEncerramento_; });
        return *cliente_;
    }

    // The configuration database named by the server, with the version major.minor.
    void criaBanco(const QString& maior = QStringLiteral("1"),
                   const QString& menor = QStringLiteral("0")) {
        criaBancoConfiguracao(local_, t::firebirdUser(), t::firebirdPassword());
        defineVersaoLocal(maior, menor);
        // The connection gets only credentials and no location; the handshake must fill in the
        // location from the server's answer, which the first test checks through
        // params().location.
        db::FbConnectParams p;
        p.user = t::firebirdUser();
        p.password = t::firebirdPassword();
        conexao_.setParams(p);
    }

    // Writes both version columns through a separate connection that is opened and closed on each
    // call, so conexao_ is never touched; looping tests call this to put the local version back to
    // 1.0 before each case.
    void defineVersaoLocal(const QString& maior, const QString& menor) {
        db::FbConnection outra;
        const db::FbConnectParams p = t::firebirdParams(local_);
        outra.setParams(p);
        outra.open();
        outra.execute(QStringLiteral("update CONFIGURACOES set VERSAO_BANCO = ?, "
                                     "VERSAO_BANCO_CORRECAO = ?"),
                      {maior, menor});
        outra.close();
    }

    // Read again on each call, so checks after a call see everything logged up to that point.
    QString programLog() const { return t::readFile(ProgramLog::filePath()); }

    QString local_;
    db::FbConnection conexao_;
    int pedidosEncerramento_ = 0;
};

} // namespace

// ---- Start-up handshake -------------------------------------------------------------------

TEST_F(AppServerClientTest, FreshStartLogsInOpensTheDatabaseAndRegisters) {
    criaBanco();
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);

    // Inicializar runs the whole start-up: clock, Login, database version, opening conexao_ and
    // registering the connection; the recorded method list below fixes that order.
    ASSERT_TRUE(c.Inicializar(conexao_));
    EXPECT_TRUE(conexao_.isOpen());
    EXPECT_EQ(conexao_.params().location, local_);
    // The expected string is "NS" followed by the location, in the same shape as the "answer
    // without a token" reply built in the next test.
    EXPECT_EQ(c.InfoConexao(), QStringLiteral("NS") + local_);
    EXPECT_TRUE(c.AtualizacaoAutomatica());
    EXPECT_EQ(c.VersaoBD(), QStringLiteral("1.0"));
    EXPECT_TRUE(c.temToken());
    EXPECT_EQ(c.identificadorCliente(), IdentificadorCliente(hostDeTeste()));
    // One Inicializar starts one ping thread; PingThreadsEndWithTheClient shows that a second run
    // adds a second one.
    EXPECT_EQ(c.threadsPing(), 1);
    ASSERT_TRUE(c.LogarUsuario(QStringLiteral("OrvaneBackup")));
    EXPECT_EQ(c.usuarioLogado(), QStringLiteral("OrvaneBackup"));

    // Every "sync" call is preceded by the clock call; every call passed the server's
    // password check.
    EXPECT_EQ(simulador_->metodos(),
              (QStringList{"ultimoAcesso", "Login", "ultimoAcesso", "VersaoBanco",
                           "LoginConectadoBD", "ultimoAcesso", "LoginUsuario"}));
    // Every recorded call passed authentication, and ultimoAcesso is always made as the clock
    // user, never as the client.
    for (const QJsonValue& v : simulador_->chamadas()) {
        const QJsonObject chamada = v.toObject();
        const QString metodo = chamada.value(QStringLiteral("method")).toString();
        EXPECT_TRUE(chamada.value(QStringLiteral("auth")).toBool())
            << metodo.toStdString() << ": "
            << chamada.value(QStringLiteral("auth_error")).toString().toStdString();
        EXPECT_EQ(chamada.value(QStringLiteral("user")).toString(),
                  metodo == QLatin1String("ultimoAcesso") ? UsuarioRelogio
                                                          : c.identificadorCliente())
            << metodo.toStdString();
    }
    // A single login must issue exactly one token; its value is then used to check the arguments
    // of the calls made after Login.
    const QStringList tokens = simulador_->tokens();
    ASSERT_EQ(tokens.size(), 1);
    const QString token = tokens.first();
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("ultimoAcesso")).value(0)),
              QStringList{c.identificadorCliente()});
    // Login sends "36", the client identifier prefixed with "a", and the host name cut to 15
    // characters.
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("Login")).value(0)),
              (QStringList{QStringLiteral("36"), QStringLiteral("a") + c.identificadorCliente(),
                           QStringLiteral("SERVIDOR-DE-TES")}));
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("VersaoBanco")).value(0)),
              QStringList{QStringLiteral("36")});
    // Registration sends the token, the program version and the local database version as read
    // from CONFIGURACOES ("1.0" here).
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).value(0)),
              (QStringList{token, VersaoPrograma(), QStringLiteral("1.0")}));
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("LoginUsuario")).value(0)),
              (QStringList{token, QStringLiteral("OrvaneBackup")}));
    const QJsonObject estado = simulador_->estado();
    EXPECT_EQ(estado.value(QStringLiteral("logged_users")).toObject().value(token).toString(),
              QStringLiteral("OrvaneBackup"));
    // A clean start shows no message, no connection-file text, no frozen-update prompt, no wizard
    // and asks for no shutdown.
    EXPECT_TRUE(ui.mensagens.isEmpty());
    EXPECT_TRUE(ui.arquivoConexao.isEmpty());
    EXPECT_EQ(ui.congeladas + ui.assistentes, 0);
    EXPECT_EQ(pedidosEncerramento_, 0);
    // Nothing of the login reaches the program log.
    EXPECT_FALSE(programLog().contains(token));
    // The token must be missing from the log in both its raw and its base64-encoded form.
    EXPECT_FALSE(programLog().contains(EncoderBase64(token)));
}

TEST_F(AppServerClientTest, NoLoginTokenShowsTheConnectionFileMessage) {
    criaBanco();
    // A reply in the client's own hex form holding the location and "NS" but with nothing after
    // the last ';', so it parses as a Login answer that carries no token.
    const QString hexSemToken =
        QString::fromLatin1((local_ + QStringLiteral(";NS;")).toLatin1().toHex().toUpper());
    struct Caso {
        const char* descricao;
        QJsonObject config; // applied to the simulator
        bool servidorFechado;
    };
    const std::vector<Caso> casos = {
        {"empty Login answer", QJsonObject{{"fail", QJsonObject{{"Login", "empty"}}}}, false},
        {"HTML error page", QJsonObject{{"fail", QJsonObject{{"Login", "html"}}}}, false},
        {"HTTP 500", QJsonObject{{"fail", QJsonObject{{"Login", "http500"}}}}, false},
        {"connection closed", QJsonObject{{"fail", QJsonObject{{"Login", "close"}}}}, false},
        {"answer without a token",
         QJsonObject{
             {"raw_replies",
              QJsonObject{{"Login", QStringLiteral("{\"result\":[\"%1\"]}").arg(hexSemToken)}}}},
         false},
        {"no server", QJsonObject{}, true},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        // Failures and raw replies are reset to empty before the case is applied, so no case's
        // setting carries over into the next.
        simulador_->configura(QJsonObject{{"fail", QJsonObject{}}, {"raw_replies", QJsonObject{}}});
        simulador_->configura(caso.config);
        // A loopback port with nothing listening, used only by the "no server" case.
        t::PortaLocal fechada(false);
        t::UiDeTeste ui;
        TfrmGetFile& c = novoCliente(ui, caso.servidorFechado ? fechada.porta() : 0);
        QElapsedTimer relogio;
        relogio.start();
        EXPECT_FALSE(c.Inicializar(conexao_));
        // Every failure mode, including the closed connection and the missing server, must end
        // within 5 s instead of waiting for a long time-out.
        EXPECT_LT(relogio.elapsed(), 5000);
        // Exactly one message per case, on the connection-file channel; ui.mensagens stays empty.
        EXPECT_EQ(ui.arquivoConexao, QStringList{MsgSemServidor});
        EXPECT_FALSE(conexao_.isOpen());
        EXPECT_FALSE(c.temToken());
        EXPECT_EQ(ui.congeladas + ui.assistentes, 0);
        EXPECT_TRUE(ui.mensagens.isEmpty());
    }
    // Without an operator the message goes to the program log.
    simulador_->configura(QJsonObject{{"fail", QJsonObject{{"Login", "empty"}}}});
    HeadlessUi headless;
    EXPECT_FALSE(novoCliente(headless).Inicializar(conexao_));
    EXPECT_TRUE(programLog().contains(
        QStringLiteral("Não foi encontrado o Servidor de Aplicação da Orvane Sistemas.")));
}

TEST_F(AppServerClientTest, NoDatabaseLocationShowsTheIdentificationMessage) {
    criaBanco();
    // A location of blanks counts as no location: the token is obtained, the database is not
    // opened and registration is never attempted.
    simulador_->configura(QJsonObject{{"database", "  "}});
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    EXPECT_FALSE(c.Inicializar(conexao_));
    EXPECT_TRUE(c.temToken());
    EXPECT_EQ(ui.arquivoConexao, QStringList{MsgSemIdentificacao});
    EXPECT_FALSE(conexao_.isOpen());
    EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).size(), 0);
}

TEST_F(AppServerClientTest, FrozenAutomaticUpdating) {
    criaBanco();
    struct Caso {
        const char* descricao;
        std::optional<TelasAtualizador::RespostaCongelada> resposta; // empty: the headless answer
        bool resultado;
        bool aberta;
        bool atualizacaoAutomatica;
        QStringList metodos;
    };
    using R = TelasAtualizador::RespostaCongelada;
    // The server reports automatic updating off and version 9.0, ahead of the local 1.0; only
    // switching updating on leads to the version check, the wizard and the report of the new
    // version.
    const std::vector<Caso> casos = {
        // Kept frozen: go on without automatic updating; the database version is not
        // checked (the server's 9.0 would be ahead) and no self-update runs.
        {"headless",
         std::nullopt,
         true,
         true,
         false,
         {"ultimoAcesso", "Login", "LoginConectadoBD"}},
        {"kept frozen",
         R::ManteveCongelada,
         true,
         true,
         false,
         {"ultimoAcesso", "Login", "LoginConectadoBD"}},
        {"cancelled", R::Cancelou, false, false, false, {"ultimoAcesso", "Login"}},
        // Switched on: the server is told, the loop runs again with updating on, and the
        // database (behind the server's 9.0) goes to the updater, which completes.
        {"switched on",
         R::Ativou,
         true,
         true,
         true,
         {"ultimoAcesso", "Login", "ultimoAcesso", "SetStatusAtualizacaoAutomatica", "ultimoAcesso",
          "VersaoBanco", "ultimoAcesso", "SistemaAtualizandoBanco", "ultimoAcesso",
          "ClienteAtualizouBanco", "LoginConectadoBD"}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        conexao_.close();
        // Each case starts from local version 1.0, a closed connection and an empty call record,
        // so the method lists compare one case at a time.
        defineVersaoLocal(QStringLiteral("1"), QStringLiteral("0"));
        simulador_->configura(QJsonObject{{"auto_update", false}, {"versao_banco", "9.0"}});
        simulador_->limpaChamadas();
        t::UiDeTeste ui;
        HeadlessUi headless;
        // In the headless case ui is not used, so this answer is only a placeholder.
        ui.respostaCongelada = caso.resposta.value_or(R::ManteveCongelada);
        ui.assistenteConclui = true;
        int autoAtualizacoes = 0;
        // Cases without an answer use the headless front end, whose own choice behaves like
        // keeping updating frozen.
        TfrmGetFile& c = caso.resposta ? novoCliente(ui) : novoCliente(headless);
        // The self-update step is replaced by a counter that returns true, meaning the handshake
        // goes on; SelfUpdateTakingOverStopsTheHandshake covers a false result.
        c.atualizaExecutavel = [&] {
            ++autoAtualizacoes;
            return true;
        };
        EXPECT_EQ(c.Inicializar(conexao_), caso.resultado);
        EXPECT_EQ(conexao_.isOpen(), caso.aberta);
        EXPECT_EQ(c.AtualizacaoAutomatica(), caso.atualizacaoAutomatica);
        EXPECT_EQ(simulador_->metodos(), caso.metodos);
        // The self-update runs once when automatic updating ends up on, and never while it stays
        // frozen or after a cancel.
        EXPECT_EQ(autoAtualizacoes, caso.atualizacaoAutomatica ? 1 : 0);
        EXPECT_EQ(pedidosEncerramento_, 0);
        // Only the recording double counts frozen-update prompts, so the headless case skips this
        // check.
        if (caso.resposta) {
            EXPECT_EQ(ui.congeladas, 1);
        }
        EXPECT_EQ(simulador_->estado().value(QStringLiteral("auto_update")).toBool(),
                  caso.atualizacaoAutomatica);
    }
    // The call record is cleared per case and "switched on" runs last, so this is that case's
    // call, sending "36" and "S".
    EXPECT_EQ(
        argumentos(
            simulador_->chamadasDe(QStringLiteral("SetStatusAtualizacaoAutomatica")).value(0)),
        (QStringList{QStringLiteral("36"), QStringLiteral("S")}));
}

TEST_F(AppServerClientTest, UpdateAskedForByTheServerOrByTheDatabaseVersion) {
    struct Caso {
        const char* descricao;
        bool atualizarAgora;
        const char* versaoServidor;
        const char* maquinaAtualizando;
        bool assistenteConclui;
        bool resultado;
        int encerramentos;
        int assistentes;
        QStringList outrasMaquinas;
        const char* versaoInformada; // ClienteAtualizouBanco; empty: not called
    };
    const std::vector<Caso> casos = {
        {"server asks, wizard not completed", true, "1.0", "", false, false, 1, 1, {}, ""},
        {"server asks, another machine updating",
         true,
         "1.0",
         "MAQUINA-2",
         false,
         false,
         1,
         0,
         {"MAQUINA-2"},
         ""},
        {"server asks, wizard completes", true, "1.0", "", true, true, 0, 1, {}, "2.5"},
        {"database behind, wizard not completed", false, "3.0", "", false, false, 1, 1, {}, ""},
        {"database behind, another machine updating",
         false,
         "3.0",
         "OUTRA",
         false,
         false,
         1,
         0,
         {"OUTRA"},
         ""},
        {"database behind, wizard completes", false, "3.0", "", true, true, 0, 1, {}, "2.5"},
        {"database current", false, "1.0", "", false, true, 0, 0, {}, ""},
    };
    criaBanco();
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        conexao_.close();
        defineVersaoLocal(QStringLiteral("1"), QStringLiteral("0"));
        // The simulator's state is reset per case, so a reported_db_version left by an earlier
        // case cannot satisfy the null check below.
        simulador_->reinicia();
        simulador_->configura(QJsonObject{{"update_now", caso.atualizarAgora},
                                          {"versao_banco", caso.versaoServidor},
                                          {"updating_machine", caso.maquinaAtualizando}});
        t::UiDeTeste ui;
        ui.assistenteConclui = caso.assistenteConclui;
        // The wizard brings the database to 2.5.
        ui.aoAssistente = [&] {
            if (caso.assistenteConclui) {
                defineVersaoLocal(QStringLiteral("2"), QStringLiteral("5"));
            }
        };
        pedidosEncerramento_ = 0;
        TfrmGetFile& c = novoCliente(ui);
        EXPECT_EQ(c.Inicializar(conexao_), caso.resultado);
        EXPECT_EQ(pedidosEncerramento_, caso.encerramentos);
        EXPECT_EQ(ui.assistentes, caso.assistentes);
        // When another machine is updating, its name is shown instead of the wizard (assistentes
        // is 0), and a shutdown is asked for.
        EXPECT_EQ(ui.outrasMaquinas, caso.outrasMaquinas);
        // The connection is left open exactly when the handshake succeeds; a wizard that does not
        // complete, or a busy machine, leaves it closed.
        EXPECT_EQ(conexao_.isOpen(), caso.resultado);
        const QJsonValue informada =
            simulador_->estado().value(QStringLiteral("reported_db_version"));
        // An empty versaoInformada means ClienteAtualizouBanco must not have been called at all,
        // checked through the null reported_db_version.
        if (*caso.versaoInformada != '\0') {
            EXPECT_EQ(informada.toString(), QString::fromLatin1(caso.versaoInformada));
            EXPECT_EQ(c.VersaoBD(), QString::fromLatin1(caso.versaoInformada));
            ASSERT_EQ(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).size(), 1);
            EXPECT_EQ(
                argumentos(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).value(0))[2],
                QString::fromLatin1(caso.versaoInformada));
        } else {
            EXPECT_TRUE(informada.isNull());
        }
        if (!caso.resultado) {
            EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).size(), 0);
        }
    }
}

TEST_F(AppServerClientTest, SelfUpdateTakingOverStopsTheHandshake) {
    criaBanco();
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    // A self-update that takes over (returns false) ends the handshake right after Login, before
    // the version check or opening the database.
    c.atualizaExecutavel = [] { return false; };
    EXPECT_FALSE(c.Inicializar(conexao_));
    EXPECT_FALSE(conexao_.isOpen());
    EXPECT_EQ(simulador_->metodos(), (QStringList{"ultimoAcesso", "Login"}));
}

TEST_F(AppServerClientTest, DatabaseThatCannotBeOpened) {
    criaBanco();
    // The server names a database file that does not exist, so opening fails after login and the
    // registration call is never made.
    simulador_->configura(
        QJsonObject{{"database", t::firebirdLocation(pasta_ + QStringLiteral("/NAO-EXISTE.FDB"))}});
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    EXPECT_FALSE(c.Inicializar(conexao_));
    EXPECT_FALSE(conexao_.isOpen());
    EXPECT_EQ(ui.mensagens, QStringList{MsgSemBanco});
    EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("LoginConectadoBD")).size(), 0);
}

TEST_F(AppServerClientTest, RegistrationRefusedLogsInAgainOnce) {
    criaBanco();
    struct Caso {
        const char* descricao;
        int recusas;
        bool resultado;
        QStringList mensagens;
    };
    const std::vector<Caso> casos = {
        {"refused once", 1, true, {}},
        {"refused twice", 2, false, {MsgCaiu}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        conexao_.close();
        simulador_->reinicia();
        // LoginConectadoBD answers HTTP 500 the given number of times and then succeeds.
        simulador_->configura(QJsonObject{
            {"fail", QJsonObject{{"LoginConectadoBD",
                                  QJsonObject{{"mode", "http500"}, {"times", caso.recusas}}}}}});
        t::UiDeTeste ui;
        TfrmGetFile& c = novoCliente(ui);
        // One refusal leads to a new login and a second registration, which succeeds; two refusals
        // make the retry fail too, and MsgCaiu is shown.
        EXPECT_EQ(c.Inicializar(conexao_), caso.resultado);
        EXPECT_EQ(ui.mensagens, caso.mensagens);
        // In both cases the database connection opened before registration stays open.
        EXPECT_TRUE(conexao_.isOpen());
        // The method list is the same for one and for two refusals, which shows there is exactly
        // one retry: ultimoAcesso, Login, LoginConectadoBD again, with no further attempts.
        EXPECT_EQ(simulador_->metodos(),
                  (QStringList{"ultimoAcesso", "Login", "ultimoAcesso", "VersaoBanco",
                               "LoginConectadoBD", "ultimoAcesso", "Login", "LoginConectadoBD"}));
    }
}

// ---- Keep-alive ---------------------------------------------------------------------------

TEST_F(AppServerClientTest, ForgottenTokenAfterUserLoginTriggersANewLogin) {
    criaBanco();
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    // A short interval makes pings frequent enough for the test to wait only seconds.
    c.setIntervaloPing(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.Inicializar(conexao_));
    ASSERT_TRUE(c.LogarUsuario(QStringLiteral("OrvaneBackup")));
    const QString antigo = simulador_->tokens().value(0);
    simulador_->limpaChamadas();
    // After this the simulator no longer knows the token, so the next ping is answered false.
    simulador_->esqueceTokens();

    ASSERT_TRUE(esperaAte(
        [&] { return simulador_->metodos().contains(QStringLiteral("LoginUsuario")); }, 15000))
        << simulador_->metodos(true).join(QLatin1Char(' ')).toStdString();
    // Clock calls are dropped so that Login can be checked as coming directly after the failed
    // Ping.
    QStringList semRelogio = simulador_->metodos(true);
    semRelogio.removeAll(QStringLiteral("ultimoAcesso"));
    // The ping that found the token forgotten, then the new login in order.
    const qsizetype login = semRelogio.indexOf(QStringLiteral("Login"));
    ASSERT_GE(login, 1);
    EXPECT_EQ(semRelogio[login - 1], QStringLiteral("Ping"));
    // From that Login on, the calls whose names start with "Login" must be exactly the new login,
    // the database registration and the user login, in that order, so the user logged in before is
    // restored.
    EXPECT_EQ(semRelogio.mid(login).filter(QRegularExpression(QStringLiteral("^Login"))),
              (QStringList{"Login", "LoginConectadoBD", "LoginUsuario"}));
    const QList<QJsonObject> pings = simulador_->chamadasDe(QStringLiteral("Ping"));
    // The first recorded ping is the one answered false that set off the new login.
    EXPECT_EQ(pings.value(0).value(QStringLiteral("reply")).toString(),
              QStringLiteral("{\"result\":[false]}"));
    // The server knows the new login, with its user and registration.
    const QStringList tokens = simulador_->tokens();
    ASSERT_EQ(tokens.size(), 1);
    EXPECT_NE(tokens.first(), antigo);
    const QJsonObject estado = simulador_->estado();
    EXPECT_EQ(
        estado.value(QStringLiteral("logged_users")).toObject().value(tokens.first()).toString(),
        QStringLiteral("OrvaneBackup"));
    EXPECT_TRUE(estado.value(QStringLiteral("connections")).toObject().contains(tokens.first()));
    // Later pings carry the new token and are answered true.
    simulador_->limpaChamadas();
    ASSERT_TRUE(
        esperaAte([&] { return !simulador_->chamadasDe(QStringLiteral("Ping")).isEmpty(); }, 5000));
    const QJsonObject ping = simulador_->chamadasDe(QStringLiteral("Ping")).value(0);
    EXPECT_EQ(argumentos(ping), QStringList{tokens.first()});
    EXPECT_EQ(ping.value(QStringLiteral("reply")).toString(),
              QStringLiteral("{\"result\":[true]}"));
    EXPECT_FALSE(programLog().contains(tokens.first()));
}

TEST_F(AppServerClientTest, PingWithoutANewLogin) {
    criaBanco();
    struct Caso {
        const char* descricao;
        bool logarUsuario;
        bool esquecer;
        QJsonObject falha;
    };
    // None of these cases may lead to a new login: a true answer, no answer at all (closed
    // connection or HTTP 500) even with the token forgotten, and a false answer before any user
    // has logged in.
    const std::vector<Caso> casos = {
        {"answer TRUE", true, false, QJsonObject{}},
        {"no answer (connection closed)", true, true, QJsonObject{{"Ping", "close"}}},
        {"no answer (HTTP 500)", true, true, QJsonObject{{"Ping", "http500"}}},
        {"FALSE before any user login", false, true, QJsonObject{}},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        conexao_.close();
        simulador_->reinicia();
        t::UiDeTeste ui;
        TfrmGetFile& c = novoCliente(ui);
        c.setIntervaloPing(std::chrono::milliseconds(100));
        ASSERT_TRUE(c.Inicializar(conexao_));
        if (caso.logarUsuario) {
            ASSERT_TRUE(c.LogarUsuario(QStringLiteral("OrvaneBackup")));
        }
        simulador_->configura(QJsonObject{{"fail", caso.falha}});
        if (caso.esquecer) {
            simulador_->esqueceTokens();
        }
        simulador_->limpaChamadas();
        ASSERT_TRUE(esperaAte(
            [&] { return simulador_->chamadasDe(QStringLiteral("Ping")).size() >= 4; }, 10000));
        // Time for a new login that a ping might have asked for.
        esperaAte([] { return false; }, 300);
        EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("Login")).size(), 0);
    }
}

TEST_F(AppServerClientTest, PingThreadsEndWithTheClient) {
    criaBanco();
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    c.setIntervaloPing(std::chrono::milliseconds(10));
    ASSERT_TRUE(c.Inicializar(conexao_));
    // Run again with the connection in use (the tray's update check).
    ASSERT_TRUE(c.Inicializar(conexao_));
    EXPECT_TRUE(conexao_.isOpen());
    EXPECT_EQ(c.threadsPing(), 2);
    ASSERT_TRUE(esperaAte(
        [&] { return simulador_->chamadasDe(QStringLiteral("Ping")).size() >= 4; }, 5000));
    // Destroyed while its threads hand pings over: it waits for them and does not hang.
    QElapsedTimer relogio;
    relogio.start();
    // Destroying the client while 10 ms pings are still being handed over must join its threads
    // within 3 s.
    cliente_.reset();
    EXPECT_LT(relogio.elapsed(), 3000);
    const qsizetype pings = simulador_->chamadasDe(QStringLiteral("Ping")).size();
    // No ping may arrive after destruction, which shows that every ping thread has stopped.
    esperaAte([] { return false; }, 300);
    EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("Ping")).size(), pings);
}

// ---- Time-outs ----------------------------------------------------------------------------

TEST_F(AppServerClientTest, ServerThatNeverAnswersGivesEmptyWithinTheTimeOut) {
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    // No handshake runs here; montaIdentificador alone gives the calls the identifier they need.
    c.montaIdentificador();
    simulador_->configura(QJsonObject{{"hang", QJsonObject{{"Ping", true}}}});
    int ticks = 0;
    // A main-thread timer counts ticks during the blocking Ping, to show that the event loop keeps
    // running.
    QTimer relogioUi;
    QObject::connect(&relogioUi, &QTimer::timeout, [&] { ++ticks; });
    relogioUi.start(50);
    QElapsedTimer relogio;
    relogio.start();
    EXPECT_EQ(c.Ping(), QString());
    const qint64 decorrido = relogio.elapsed();
    relogioUi.stop();
    // Releases the held Ping request on the simulator so that nothing is left hanging for later
    // tests.
    simulador_->liberaPendentes();
    const TemposLimite tempos;
    // The stall limit ends the wait, well before the total time-out.
    EXPECT_LT(decorrido, std::chrono::milliseconds(tempos.semDados).count() + 3000);
    EXPECT_GE(decorrido, std::chrono::milliseconds(tempos.semDados).count() - 1000);
    EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("Ping")).size(), 1);
    // The main thread's events ran meanwhile.
    EXPECT_GT(ticks, decorrido / 50 / 2);
}

TEST_F(AppServerClientTest, UnreachableServerGivesNeutralValuesAtOnce) {
    t::PortaLocal fechada(false);
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui, fechada.porta());
    c.montaIdentificador();
    QElapsedTimer relogio;
    relogio.start();
    // Against a port with nothing listening, every call returns its neutral value (false, empty or
    // 0), and all of them together must finish within 3 s.
    EXPECT_FALSE(c.LoginServidor());
    EXPECT_EQ(c.InfoConexao(), QString());
    EXPECT_EQ(c.Ping(), QString());
    EXPECT_EQ(c.GetCodigoEntidadeServidor(), 0);
    EXPECT_EQ(c.EchoString(QStringLiteral("x")), QString());
    EXPECT_FALSE(c.RegistraConexaoBD());
    EXPECT_FALSE(c.LogarUsuario(QStringLiteral("OrvaneBackup")));
    EXPECT_EQ(c.usuarioLogado(), QString());
    EXPECT_EQ(c.VerificaAtualizacaoBD(), QString());
    EXPECT_FALSE(c.HabitilarAtualizacaoAutomatica(true));
    EXPECT_FALSE(c.VersaoEmTeste());
    EXPECT_LT(relogio.elapsed(), 3000);
}

// ---- Repository folder --------------------------------------------------------------------

TEST_F(AppServerClientTest, RepositoryFolderFromCacheOrUpToTenAttempts) {
    const QString repositorio = QStringLiteral("C:\\Orvane\\ServidorApl\\ARQUIVOS");
    struct Caso {
        const char* descricao;
        QString cache;
        QJsonObject config;
        std::optional<QString> esperado; // empty: silent abort
        int tentativas;                  // CaminhoRepositorio calls
        int linhasDeLog;
    };
    // A non-blank cache is used without asking the server; a cache of blanks counts as empty;
    // failed or empty answers are retried, up to 10 calls in all; nine failures and then an answer
    // take all 10 calls; ten calls with no folder throw AbortoSilencioso and write one log line.
    const std::vector<Caso> casos = {
        {"cached", QStringLiteral("X:\\Cache"), QJsonObject{}, QStringLiteral("X:\\Cache"), 0, 0},
        {"blank cache, first answer", QStringLiteral("   "), QJsonObject{}, repositorio, 1, 0},
        {"three empty answers first", QString(),
         QJsonObject{{"fail", QJsonObject{{"CaminhoRepositorio",
                                           QJsonObject{{"mode", "empty"}, {"times", 3}}}}}},
         repositorio, 4, 0},
        {"nine failed attempts", QString(),
         QJsonObject{{"fail", QJsonObject{{"CaminhoRepositorio",
                                           QJsonObject{{"mode", "http500"}, {"times", 9}}}}}},
         repositorio, 10, 0},
        {"no folder at all", QString(), QJsonObject{{"repository", ""}}, std::nullopt, 10, 1},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        // The log is removed per case so the line count belongs to this case alone.
        QFile::remove(ProgramLog::filePath());
        simulador_->reinicia();
        simulador_->configura(caso.config);
        t::UiDeTeste ui;
        TfrmGetFile& c = novoCliente(ui);
        c.montaIdentificador();
        // Set after novoCliente so that each case starts from its own cache value.
        pathServidor_ = caso.cache;
        if (caso.esperado) {
            EXPECT_EQ(c.CaminhoRepositorio(), *caso.esperado);
            // A folder obtained from the server is stored in the cache, so the second call below
            // makes no further server call, as the attempt count confirms.
            EXPECT_EQ(pathServidor_, *caso.esperado);
            // Served from the cache from now on.
            EXPECT_EQ(c.CaminhoRepositorio(), *caso.esperado);
        } else {
            EXPECT_THROW(c.CaminhoRepositorio(), AbortoSilencioso);
            EXPECT_EQ(pathServidor_, QString());
        }
        EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("CaminhoRepositorio")).size(),
                  caso.tentativas);
        const QStringList linhas = programLog()
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QStringLiteral("caminho repositorio"));
        ASSERT_EQ(linhas.size(), caso.linhasDeLog);
        if (caso.linhasDeLog > 0) {
            EXPECT_TRUE(linhas.first().contains(
                QStringLiteral(": 10 Tentativa, Falha ao capturar o caminho do repositorio")))
                << linhas.first().toStdString();
        }
    }
}

// ---- Database version -----------------------------------------------------------------------

TEST_F(AppServerClientTest, DatabaseBehindTheServer) {
    criaBanco();
    struct Caso {
        const char* maior;
        const char* menor;
        const char* servidor; // "" : empty answer
        bool atrasado;
    };
    // Worked cases: 3.9 against 4.0 is behind; 4.9 against 4.10 is behind, so the minor part is
    // compared as a number and not as text; 10.0 against 9.99 is not behind; an empty answer is
    // never behind.
    const std::vector<Caso> casos = {
        {"3", "9", "4.0", true},    {"4", "2", "4.1", false}, {"1", "0", "0.0", true},
        {"1", "0", "", false},      {"4", "1", "4.1", false}, {"4", "0", "3.9", false},
        {"4", "9", "4.10", true},   {"4", "1", "5", true},    {"0", "0", "x.y", true},
        {"10", "0", "9.99", false},
    };
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    c.montaIdentificador();
    // With a closed connection the answer is false, and the server is not even asked.
    EXPECT_FALSE(c.BancoDesatualizado(conexao_)); // closed connection
    EXPECT_EQ(simulador_->chamadasDe(QStringLiteral("VersaoBanco")).size(), 0);
    // Gives the connection the database location, since the local version is read through it.
    db::FbConnectParams p = conexao_.params();
    p.location = local_;
    conexao_.setParams(p);
    for (const Caso& caso : casos) {
        SCOPED_TRACE(std::string(caso.maior) + "." + caso.menor + " vs " + caso.servidor);
        conexao_.close();
        defineVersaoLocal(QString::fromLatin1(caso.maior), QString::fromLatin1(caso.menor));
        conexao_.open();
        simulador_->configura(QJsonObject{{"versao_banco", caso.servidor}});
        EXPECT_EQ(c.BancoDesatualizado(conexao_), caso.atrasado);
        // VersaoBD always holds the local major.minor just read, whatever the server answered.
        EXPECT_EQ(c.VersaoBD(), QString::fromLatin1(caso.maior) + QLatin1Char('.') +
                                    QString::fromLatin1(caso.menor));
    }
}

// ---- Clock and other calls ------------------------------------------------------------------

TEST_F(AppServerClientTest, LocalClockBehindTheServerIsCorrected) {
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    c.montaIdentificador();
    // The server's last-access record is set an hour ahead, in the ddMMyyyyhhmmss form that
    // LeDataUltimoAcesso reads.
    const QDateTime adiante = QDateTime::currentDateTime().addSecs(3600);
    const QString texto = adiante.toString(QStringLiteral("ddMMyyyyhhmmss"));
    simulador_->configura(
        QJsonObject{{"last_access", QJsonObject{{c.identificadorCliente(), texto}}}});
    const QDateTime agora = c.Get_Now();
    // Get_Now returns the server's record plus one second.
    EXPECT_EQ(agora, LeDataUltimoAcesso(texto).addSecs(1));
    // A "sync" call passes the server's check only with the corrected stamp.
    simulador_->limpaChamadas();
    EXPECT_EQ(c.GetCodigoEntidadeServidor(), 4321);
    const QList<QJsonObject> chamadas = simulador_->chamadasDe(QStringLiteral("getCodigoEntidade"));
    ASSERT_EQ(chamadas.size(), 1);
    EXPECT_TRUE(chamadas.value(0).value(QStringLiteral("auth")).toBool())
        << chamadas.value(0).value(QStringLiteral("auth_error")).toString().toStdString();
    // The sync call's stamp is the corrected time, and the auth check above passes only with that
    // stamp.
    EXPECT_EQ(QDateTime::fromString(chamadas.value(0).value(QStringLiteral("stamp")).toString(),
                                    Qt::ISODateWithMs),
              LeDataUltimoAcesso(texto).addSecs(1));
    // Without a record the local clock is used.
    simulador_->reinicia();
    const QDateTime antes = QDateTime::currentDateTime();
    const QDateTime local = c.Get_Now();
    EXPECT_GE(local, antes);
    EXPECT_LE(local, QDateTime::currentDateTime());
}

TEST_F(AppServerClientTest, CatalogueCalls) {
    const QString arquivos = pasta_ + QStringLiteral("/arquivos");
    t::writeFile(arquivos + QStringLiteral("/Scripts/S36/Em_teste.sql"), "select 1;");
    // A 6-byte file with a block size of 4 gives two blocks: four bytes, then two.
    t::writeFile(arquivos + QStringLiteral("/S36/dados.bin"), QByteArray("\x00\x01\xFFxyz", 6));
    simulador_->configura(
        QJsonObject{{"files_root", arquivos}, {"block_size", 4}, {"updating_machine", "MAQ"}});
    t::UiDeTeste ui;
    TfrmGetFile& c = novoCliente(ui);
    c.montaIdentificador();

    // A non-Latin-1 character comes back as '?', while the '/' passes unchanged.
    EXPECT_EQ(c.EchoString(QStringLiteral("Olá/mundo")), QStringLiteral("Ol?/mundo"));
    EXPECT_EQ(c.GetCodigoEntidadeServidor(), 4321);
    // Em_teste.sql exists under Scripts/S36, and the client looks it up with a backslashed
    // relative path.
    EXPECT_TRUE(c.VersaoEmTeste());
    EXPECT_EQ(argumentos(simulador_->chamadasDe(QStringLiteral("PropertsFile")).value(0)),
              QStringList{QStringLiteral("Scripts\\S36\\Em_teste.sql")});
    EXPECT_EQ(c.VerificaAtualizacaoBD(), QStringLiteral("4D4151"));
    // While another machine holds the update, a claim by a different name returns the holder's
    // name in hex; the claim "." returns "S" and clears the holder, after which the client's own
    // name can claim it, as the HexToStr check shows.
    EXPECT_EQ(c.SistemaAtualizandoBanco(QStringLiteral("OUTRA")), QStringLiteral("4D4151"));
    EXPECT_EQ(c.SistemaAtualizandoBanco(QStringLiteral(".")), QStringLiteral("S"));
    EXPECT_EQ(c.VerificaAtualizacaoBD(), QString());
    EXPECT_EQ(c.SistemaAtualizandoBanco(c.Nome_Computador()), QStringLiteral("S"));
    EXPECT_EQ(HexToStr(c.VerificaAtualizacaoBD()), QStringLiteral("SERVIDOR-DE-TES"));
    EXPECT_TRUE(c.HabitilarAtualizacaoAutomatica(false));
    EXPECT_FALSE(simulador_->estado().value(QStringLiteral("auto_update")).toBool());
    EXPECT_TRUE(c.HabitilarAtualizacaoAutomatica(true));
    EXPECT_TRUE(simulador_->estado().value(QStringLiteral("auto_update")).toBool());

    // A leading backslash in the path is accepted; the properties give a valid date and a block
    // count of 2.
    const PropriedadesArquivo p =
        LePropertsFile(c.PropertsFile(QStringLiteral("\\S36\\dados.bin")));
    EXPECT_TRUE(p.data.isValid());
    EXPECT_EQ(p.blocos, 2);
    EXPECT_EQ(c.Md5Arquivo(QStringLiteral("S36\\dados.bin")),
              QString::fromLatin1(QCryptographicHash::hash(QByteArray("\x00\x01\xFFxyz", 6),
                                                           QCryptographicHash::Md5)
                                      .toHex()
                                      .toUpper()));
    // Each block comes back as upper-case hex of its bytes; a block past the end (3) gives an
    // empty string.
    EXPECT_EQ(c.GetFile(1, QStringLiteral("S36\\dados.bin")), QStringLiteral("0001FF78"));
    EXPECT_EQ(c.GetFile(2, QStringLiteral("S36\\dados.bin")), QStringLiteral("797A"));
    EXPECT_EQ(c.GetFile(3, QStringLiteral("S36\\dados.bin")), QString());
    // Block 1 is stamped with the synchronised clock, the others with the local one.
    QStringList semPing = simulador_->metodos();
    const qsizetype primeiro = semPing.indexOf(QStringLiteral("GetFile"));
    // Only the first GetFile is preceded by a clock call; blocks 2 and 3 follow it directly.
    EXPECT_EQ(semPing.mid(primeiro - 1),
              (QStringList{"ultimoAcesso", "GetFile", "GetFile", "GetFile"}));
    EXPECT_TRUE(c.PropertsFile(QStringLiteral("S36\\nao-existe.bin")).isEmpty());
    // An entity code that is not numeric gives 0.
    simulador_->configura(QJsonObject{{"entity_code", "12a"}});
    EXPECT_EQ(c.GetCodigoEntidadeServidor(), 0);
    // Each call made in this test, every GetFile block included, must have passed the server's
    // authentication.
    for (const QJsonValue& v : simulador_->chamadas()) {
        EXPECT_TRUE(v.toObject().value(QStringLiteral("auth")).toBool())
            << v.toObject().value(QStringLiteral("method")).toString().toStdString();
    }
}
