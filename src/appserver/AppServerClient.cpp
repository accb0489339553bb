/*
 * Talks to the application server over signed HTTP GET calls and keeps that session alive.
 * TfrmGetFile builds each URL from ip, port, method and base64 arguments, and signs it with a hash
 * of a user, a timestamp and the salt. The timestamp is the server's clock, read through
 * ultimoAcesso, for Sincronizado calls and the local clock otherwise; the request runs through
 * runPumping. inicializar drives the start: identifier, ping thread, login (token and connection
 * info), database location, the frozen-update and updater loop, opening the database, version
 * check and registration. ThreadPing wakes every interval and hands each ping to the main thread;
 * when the ping reports a lost session, it arms the single-shot timer whose timeout runs
 * reconecta.
 */
#include "appserver/AppServerClient.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "common/Settings.h"
#include "common/Version.h"
#include "db/DbError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>

namespace backupov {

namespace {

// The system code as text, used as the first argument of most calls.
const QString Sistema = QString::number(CodigoSistema);
// Between the steps of a new login after a lost connection.
constexpr std::chrono::milliseconds PausaReconexao{100};

// Shown through ShowMsgINI when the login brings back no token.
QString msgSemServidor() {
    return QStringLiteral("Esta versão exige ser inicializada a partir de um Servidor de "
                          "Aplicação.\n"
                          "Não foi encontrado o Servidor de Aplicação da Orvane Sistemas.\n"
                          "Por favor confira o ini de conexão e insira o endereço ip do "
                          "servidor corretamente.");
}

// Shown through ShowMsgINI when the login gives no database location.
QString msgSemIdentificacao() {
    return QStringLiteral("Não foi definido a identificação desse sistema no Servidor de "
                          "Aplicação.\n"
                          "Por favor, entre contato com o Suporte da Orvane Sistemas, e "
                          "verifique porque a configuração desse sistema não está definida no "
                          "Servidor de Aplicação.");
}

QString msgSemConexaoBanco() {
    return QStringLiteral("O Sistema não está conseguindo efetuar uma conexão com o Banco de "
                          "Dados. Reinicie o Sistema e tente novamente, se a situação persistir "
                          "contate o nosso suporte técnico.");
}

} // namespace

// ---- ThreadPing ---------------------------------------------------------------------------

ThreadPing::ThreadPing(TfrmGetFile& cliente, std::chrono::milliseconds intervalo)
    : QThread(&cliente), cliente_(cliente), intervalo_(intervalo) {}

// The interruption is requested under the mutex, so run cannot check the predicate and then start
// waiting after missing it. notify_all then ends the wait early.
void ThreadPing::para() {
    {
        const std::lock_guard<std::mutex> trava(mutex_);
        requestInterruption();
    }
    acorda_.notify_all();
}

void ThreadPing::run() {
    while (!isInterruptionRequested()) {
        {
            std::unique_lock<std::mutex> trava(mutex_);
            // The wait ends after the interval or as soon as para is called; the predicate also
            // covers spurious wakeups.
            acorda_.wait_for(trava, intervalo_, [this] { return isInterruptionRequested(); });
        }
        // The token flag is the only state read here; everything else runs on the main
        // thread, and this thread waits for it.
        if (isInterruptionRequested() || !cliente_.temToken()) {
            // Without a token no ping is sent; the loop only re-checks interruption and waits
            // again.
            continue;
        }
        bool reconecta = false;
        // BlockingQueuedConnection runs passoPing on the client's thread and blocks here until it
        // returns, so capturing reconecta by reference stays valid.
        QMetaObject::invokeMethod(
            &cliente_, [this, &reconecta] { reconecta = cliente_.passoPing(); },
            Qt::BlockingQueuedConnection);
        FReconecta = reconecta;
        if (FReconecta && !isInterruptionRequested()) {
            QMetaObject::invokeMethod(
                &cliente_, [this] { cliente_.armaReconexao(); }, Qt::BlockingQueuedConnection);
        }
    }
}

// ---- TfrmGetFile --------------------------------------------------------------------------

TfrmGetFile::TfrmGetFile(const AgentSettings& settings, Avisos& avisos, TelasAtualizador& telas,
                         FonteIdentidade identidade, QString& Fpath_server, QObject* parent)
    : QObject(parent), sal_(settings.sal), usuarioRelogio_(settings.usuarioRelogio),
      avisos_(avisos), telas_(telas), fonteIdentidade_(std::move(identidade)),
      Fpath_server_(Fpath_server) {
    // A single-shot 1 ms timer: armaReconexao starts it, and reconecta runs from the event loop
    // rather than inside the ping step.
    Timer_.setSingleShot(true);
    Timer_.setInterval(1);
    connect(&Timer_, &QTimer::timeout, this, &TfrmGetFile::reconecta);
}

TfrmGetFile::~TfrmGetFile() {
    encerrando_.store(true);
    Timer_.stop();
    // All threads are told to stop first, so none waits on the others' shutdown.
    for (ThreadPing* t : threads_) {
        t->para();
    }
    // A thread may be waiting for a step it handed to this (the main) thread: deliver it
    // (it returns at once while shutting down) until the thread has ended.
    for (ThreadPing* t : threads_) {
        // Between 10 ms waits, queued MetaCall events for this object are delivered. A thread
        // blocked on a BlockingQueuedConnection gets its step run, and passoPing and armaReconexao
        // return at once because encerrando_ is set.
        while (!t->wait(QDeadlineTimer(10))) {
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        }
    }
}

void TfrmGetFile::setServidor(const PathIni& servidor) {
    ip_ = servidor.ip.trimmed();
    // Ports fall back to 9082 for the server and 512 for the updater when zero or negative.
    porta_ = servidor.porta > 0 ? servidor.porta : 9082;
    portaAtualizador_ = servidor.tcp > 0 ? servidor.tcp : 512;
}

const IdentidadeHost& TfrmGetFile::identidade() {
    // Read once from the source and cached. Without a source, a default IdentidadeHost is used.
    if (!identidade_) {
        identidade_ = fonteIdentidade_ ? fonteIdentidade_() : IdentidadeHost{};
    }
    return *identidade_;
}

void TfrmGetFile::montaIdentificador() {
    // Clearing the cache forces a fresh read, so the identifier follows the current identity.
    identidade_.reset();
    identificadorCliente_ = backupov::IdentificadorCliente(identidade());
}

void TfrmGetFile::defineToken(const QString& token) {
    token_ = token;
    // The atomic flag is what the ping thread reads; the token string itself is used only here on
    // the client's thread.
    temToken_.store(!token_.isEmpty());
}

// ---- Protocol layer -----------------------------------------------------------------------

QString TfrmGetFile::MontaUrl(const QString& metodo, const QString& argumentos) const {
    return backupov::MontaUrl(ip_, porta_, metodo, argumentos);
}

QString TfrmGetFile::HashSenha(const QString& usuario, const QDateTime& t) const {
    return backupov::HashSenha(usuario, t, sal_);
}

QString TfrmGetFile::getUrl(const QString& url, const QString& usuario, const QString& senha) {
    if (url.isEmpty()) {
        return {};
    }
    // The timeouts are copied, and the lambda captures only copies, never this.
    const TemposLimite tempos = tempos_;
    return runPumping(
        [url, usuario, senha, tempos] { return requisicaoGet(url, usuario, senha, tempos); });
}

QDateTime TfrmGetFile::Get_Now() {
    const QString url =
        MontaUrl(QStringLiteral("ultimoAcesso"), EncoderBase64(identificadorCliente_));
    const QString corpo =
        getUrl(url, usuarioRelogio_, HashSenha(usuarioRelogio_, QDateTime::currentDateTime()));
    // The clock call is signed with the clock user and the local time; RelogioSincronizado
    // combines the local now with the server's reply.
    return RelogioSincronizado(QDateTime::currentDateTime(), ValorString(corpo));
}

QString TfrmGetFile::chamada(const QString& metodo, const QString& argumentos, Carimbo carimbo) {
    const QString url = MontaUrl(metodo, argumentos);
    if (url.isEmpty()) {
        return {};
    }
    // A Sincronizado call costs one extra ultimoAcesso request before the call itself.
    const QDateTime t = carimbo == Carimbo::Sincronizado ? Get_Now() : QDateTime::currentDateTime();
    return getUrl(url, identificadorCliente_, HashSenha(identificadorCliente_, t));
}

// ---- Server calls -------------------------------------------------------------------------

bool TfrmGetFile::LoginServidor() {
    // For example, system code 7 gives "7/a", then the identifier, "/" and the base64 computer
    // name.
    const QString argumentos = Sistema + QStringLiteral("/a") + identificadorCliente_ +
                               QLatin1Char('/') + EncoderBase64(Nome_Computador());
    const QString texto =
        HexToStr(ValorString(chamada(QStringLiteral("Login"), argumentos, Carimbo::Sincronizado)))
            .trimmed();
    if (!texto.isEmpty()) {
        // An empty reply keeps the previous token. The return value therefore stays true after an
        // earlier successful login, even when this attempt failed.
        defineToken(CampoSeparado(texto, QLatin1Char(';'), 2).trimmed());
    }
    // The reply is ';'-separated: field 2 is the token, and field 1 followed by field 0 makes
    // InfoConexao_. inicializar reads its character 0 ('S' runs the updater), its character 1 ('S'
    // means automatic updating) and its text from character 2 on (the database location).
    InfoConexao_ =
        CampoSeparado(texto, QLatin1Char(';'), 1) + CampoSeparado(texto, QLatin1Char(';'), 0);
    return temToken();
}

bool TfrmGetFile::RegistraConexaoBD() {
    const QString argumentos = EncoderBase64(token_) + QLatin1Char('/') +
                               EncoderBase64(VersaoPrograma()) + QLatin1Char('/') +
                               EncoderBase64(VersaoBD_);
    // Registration uses the local stamp, so it needs no clock request.
    return ValorBooleano(chamada(QStringLiteral("LoginConectadoBD"), argumentos, Carimbo::Local));
}

bool TfrmGetFile::LogarUsuario(const QString& usuario) {
    const QString argumentos = EncoderBase64(token_) + QLatin1Char('/') + EncoderBase64(usuario);
    const bool logado =
        ValorBooleano(chamada(QStringLiteral("LoginUsuario"), argumentos, Carimbo::Sincronizado));
    // The remembered user is logged in again by reconecta, and passoPing asks for a reconnect only
    // when one exists.
    if (logado) {
        usuarioLogado_ = usuario;
    }
    return logado;
}

QString TfrmGetFile::Ping() {
    try {
        // The plain value is upper-cased. Any exception becomes an empty string, which passoPing
        // does not treat as FALSE.
        return ValorSimples(chamada(QStringLiteral("Ping"), EncoderBase64(token_), Carimbo::Local))
            .toUpper();
    } catch (const std::exception&) {
        return {};
    }
}

QString TfrmGetFile::VerificaAtualizacaoBD() {
    // With "?" as the machine, the call asks who is updating. A non-empty reply is hex-encoded;
    // callers decode it with HexToStr.
    return SistemaAtualizandoBanco(QStringLiteral("?"));
}

QString TfrmGetFile::SistemaAtualizandoBanco(const QString& maquina) {
    return ValorString(chamada(QStringLiteral("SistemaAtualizandoBanco"),
                               Sistema + QLatin1Char('/') + EncoderBase64(maquina),
                               Carimbo::Sincronizado));
}

void TfrmGetFile::ClienteAtualizouBanco(const QString& versao) {
    chamada(QStringLiteral("ClienteAtualizouBanco"),
            Sistema + QLatin1Char('/') + EncoderBase64(versao), Carimbo::Sincronizado);
}

bool TfrmGetFile::HabitilarAtualizacaoAutomatica(bool ligada) {
    // "/S" switches automatic updating on and "/N" switches it off; the server's boolean reply is
    // returned.
    return ValorBooleano(chamada(QStringLiteral("SetStatusAtualizacaoAutomatica"),
                                 Sistema + (ligada ? QStringLiteral("/S") : QStringLiteral("/N")),
                                 Carimbo::Sincronizado));
}

QString TfrmGetFile::CaminhoRepositorio() {
    // Fpath_server_ is a reference to the caller's string, so a path found once is shared and
    // returned without a call.
    if (!Fpath_server_.trimmed().isEmpty()) {
        return Fpath_server_;
    }
    const auto registra = [](int tentativa) {
        GravaLog(QStringLiteral("caminho repositorio"),
                 QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss")) +
                     QStringLiteral(": ") + QString::number(tentativa) +
                     QStringLiteral(" Tentativa, Falha ao capturar o caminho do repositorio"));
    };
    constexpr int Tentativas = 10;
    // Up to 10 attempts. Each exception is logged with its attempt number, while an empty reply is
    // logged only on the tenth. When all fail, AbortoSilencioso is thrown, which Inicializar turns
    // into false.
    for (int tentativa = 1; tentativa <= Tentativas; ++tentativa) {
        bool registrada = false;
        try {
            const QString caminho = HexToStr(ValorString(
                chamada(QStringLiteral("CaminhoRepositorio"), QString(), Carimbo::Sincronizado)));
            // An empty reply is stored too, leaving the cache empty for the next attempt.
            Fpath_server_ = caminho;
            if (!caminho.isEmpty()) {
                return caminho;
            }
        } catch (const std::exception&) {
            registra(tentativa);
            registrada = true;
        }
        if (tentativa == Tentativas && !registrada) {
            registra(tentativa);
        }
    }
    throw AbortoSilencioso();
}

int TfrmGetFile::GetCodigoEntidadeServidor() {
    try {
        return ValorNumero(
            chamada(QStringLiteral("getCodigoEntidade"), QString(), Carimbo::Sincronizado));
    } catch (const std::exception&) {
        // Any failure reads as code 0.
        return 0;
    }
}

QString TfrmGetFile::PropertsFile(const QString& caminhoServidor) {
    return ValorString(chamada(QStringLiteral("PropertsFile"), EncoderBase64(caminhoServidor),
                               Carimbo::Sincronizado));
}

QString TfrmGetFile::Md5Arquivo(const QString& caminhoServidor) {
    return ValorString(chamada(QStringLiteral("Md5Arquivo"), EncoderBase64(caminhoServidor),
                               Carimbo::Sincronizado));
}

QString TfrmGetFile::GetFile(int bloco, const QString& caminhoServidor) {
    return ValorString(
        chamada(QStringLiteral("GetFile"),
                QString::number(bloco) + QLatin1Char('/') + EncoderBase64(caminhoServidor),
                bloco == 1 ? Carimbo::Sincronizado : Carimbo::Local));
}

// A copy of the connection values. Blocks can then be requested without this object, and url and
// autenticacao rebuild the same URL and hash that GetFile uses.
PedidosGetFile TfrmGetFile::pedidosGetFile(const QString& caminhoServidor) const {
    PedidosGetFile p;
    p.ip = ip_;
    p.porta = porta_;
    p.usuario = identificadorCliente_;
    p.sal = sal_;
    p.tempos = tempos_;
    p.caminhoServidor = caminhoServidor;
    return p;
}

QString PedidosGetFile::url(int bloco) const {
    return MontaUrl(ip, porta, QStringLiteral("GetFile"),
                    QString::number(bloco) + QLatin1Char('/') + EncoderBase64(caminhoServidor));
}

OpcoesGet PedidosGetFile::autenticacao(const QDateTime& carimbo) const {
    OpcoesGet opcoes;
    opcoes.autenticar = true;
    opcoes.usuario = usuario;
    opcoes.senha = HashSenha(usuario, carimbo, sal);
    opcoes.tempos = tempos; // the application server is in the local network: no proxy
    return opcoes;
}

QString TfrmGetFile::EchoString(const QString& texto) {
    try {
        return ValorString(
            chamada(QStringLiteral("EchoString"), EncoderBase64(texto), Carimbo::Local));
    } catch (const std::exception&) {
        return {};
    }
}

bool TfrmGetFile::VersaoEmTeste() {
    // The version counts as in test when the server returns a non-empty Em_teste.sql for this
    // system.
    return !PropertsFile(QStringLiteral("Scripts\\S") + Sistema + QStringLiteral("\\Em_teste.sql"))
                .isEmpty();
}

QString TfrmGetFile::Nome_Computador() {
    // The computer name is cut to 15 characters.
    return identidade().nomeComputador.left(15);
}

// ---- Messages -----------------------------------------------------------------------------

void TfrmGetFile::ShowMsg(const QString&, const QString& mensagem, Avisos::Icone, const QString&) {
    // A plain message box: the application's title as caption, the message only.
    avisos_.mensagem(QStringLiteral("Backup-OV"), mensagem, Avisos::Icone::Nenhum);
}

void TfrmGetFile::ShowMsgINI(const QString& mensagem) {
    telas_.telaArquivoConexao(mensagem);
}

// ---- Handshake ----------------------------------------------------------------------------

std::pair<int, int> TfrmGetFile::leVersaoBanco(db::FbConnection& conexao) {
    // With no VERSAO_BANCO column the version is "0.0", giving {0, 0}; an empty table gives "."
    // and {0, 0}. For example, 3 and 12 give "3.12" and {3, 12}, and text that is not a number
    // counts as 0.
    const db::SqlResult r = runPumping(
        [&conexao] { return conexao.query(QStringLiteral("select * from CONFIGURACOES")); });
    if (!r.hasColumn(QStringLiteral("VERSAO_BANCO"))) {
        VersaoBD_ = QStringLiteral("0.0");
        return {0, 0};
    }
    const auto coluna = [&r](const QString& nome) {
        return r.isEmpty() || !r.hasColumn(nome) ? QString()
                                                 : r.value(0, nome).toString().trimmed();
    };
    const QString maior = coluna(QStringLiteral("VERSAO_BANCO"));
    const QString menor = coluna(QStringLiteral("VERSAO_BANCO_CORRECAO"));
    VersaoBD_ = maior + QLatin1Char('.') + menor;
    return {NumeroInteiro(maior).value_or(0), NumeroInteiro(menor).value_or(0)};
}

bool TfrmGetFile::BancoDesatualizado(db::FbConnection& conexao) {
    // A closed connection, or an empty reply from the server, is reported as not behind.
    if (!conexao.isOpen()) {
        return false;
    }
    const auto [localMaior, localMenor] = leVersaoBanco(conexao);
    const QString valor =
        ValorString(chamada(QStringLiteral("VersaoBanco"), Sistema, Carimbo::Sincronizado));
    if (valor.isEmpty()) {
        return false;
    }
    const QString versao = HexToStr(valor);
    const int servidorMaior =
        NumeroInteiro(CampoSeparado(versao, QLatin1Char('.'), 0).trimmed()).value_or(0);
    const int servidorMenor =
        NumeroInteiro(CampoSeparado(versao, QLatin1Char('.'), 1).trimmed()).value_or(0);
    // A server version of 0.0, or one that cannot be read as numbers, always counts as behind.
    // Local 3.12 against server 3.15 is behind; 4.0 against 3.15 is not.
    return (servidorMaior == 0 && servidorMenor == 0) || localMaior < servidorMaior ||
           (localMaior == servidorMaior && localMenor < servidorMenor);
}

bool TfrmGetFile::ExecutaAtualizadorBD(db::FbConnection& conexao) {
    bool concluiu = false;
    // Reset so that only this run's wizard answer decides whether the start goes on.
    segueSemAtualizacao_ = false;
    const QString maquina = VerificaAtualizacaoBD();
    if (!maquina.isEmpty()) {
        telas_.telaAtualizandoEmOutraMaquina(HexToStr(maquina));
    } else {
        concluiu = telas_.assistenteAtualizacao(conexao);
        segueSemAtualizacao_ = !concluiu && telas_.segueSemAtualizacao();
    }
    // After a completed update the connection is reopened, the version re-read, and the new
    // version reported to the server.
    if (concluiu) {
        if (!conexao.isOpen()) {
            runPumping([&conexao] { conexao.open(); });
        }
        leVersaoBanco(conexao);
        ClienteAtualizouBanco(VersaoBD_);
    }
    return concluiu;
}

void TfrmGetFile::iniciaThreadPing() {
    // The thread is parented to this object through its constructor; the destructor stops and
    // waits for every thread in threads_.
    auto* thread = new ThreadPing(*this, intervaloPing_);
    threads_.push_back(thread);
    thread->start(QThread::LowPriority);
}

bool TfrmGetFile::Inicializar(db::FbConnection& conexao) {
    // AbortoSilencioso ends the start without a log line, while any other std::exception is
    // logged.
    try {
        return inicializar(conexao);
    } catch (const AbortoSilencioso&) {
        return false;
    } catch (const std::exception& e) {
        // A database failure after the connection was opened (reading the version, the
        // updater's report): logged like any uncaught error; the start stops.
        GravaLog(QStringLiteral("Alerta de Erro!!"), QString::fromUtf8(e.what()));
        return false;
    }
}

bool TfrmGetFile::inicializar(db::FbConnection& conexao) {
    // The identifier must exist before the login signs with it. The ping thread starts now but
    // sends nothing until a token exists.
    montaIdentificador();
    iniciaThreadPing();

    if (!LoginServidor()) {
        ShowMsgINI(msgSemServidor());
        return false;
    }
    db::FbConnectParams parametros = conexao.params();
    // The database location is InfoConexao_ from character 2 on; empty or blank ends the start.
    parametros.location = InfoConexao_.mid(2);
    conexao.setParams(parametros);
    if (parametros.location.trimmed().isEmpty()) {
        ShowMsgINI(msgSemIdentificacao());
        return false;
    }
    AtualizacaoAutomatica_ = InfoConexao_.size() >= 2 && InfoConexao_[1] == QLatin1Char('S');
    bool resultado = false;

    // Opens the connection when it is closed. A DbError is shown as a warning instead of thrown,
    // and the result is whether the connection is open.
    const auto abre = [this, &conexao]() {
        try {
            if (!conexao.isOpen()) {
                runPumping([&conexao] { conexao.open(); });
            }
        } catch (const db::DbError& e) {
            ShowMsg(QStringLiteral("Atenção!"), msgSemConexaoBanco(), Avisos::Icone::Aviso,
                    e.message());
        }
        return conexao.isOpen();
    };

    // The loop runs again only when RefazProcesso_ is set, which happens after the server accepted
    // switching automatic updating on.
    for (;;) {
        RefazProcesso_ = false;
        segueSemAtualizacao_ = false;
        if (!AtualizacaoAutomatica_) {
            // The frozen-update screen. Switching automatic updating on there is what the
            // wizard's enable button does: ask the server, and on its yes run the loop
            // again with updating on.
            switch (telas_.telaAtualizacaoCongelada()) {
            case TelasAtualizador::RespostaCongelada::Cancelou:
                return false;
            case TelasAtualizador::RespostaCongelada::Ativou:
                if (HabitilarAtualizacaoAutomatica(true)) {
                    AtualizacaoAutomatica_ = true;
                    RefazProcesso_ = true;
                }
                break;
            case TelasAtualizador::RespostaCongelada::ManteveCongelada:
                break;
            }
            // Even with updating kept frozen, the start goes on with resultado true.
            resultado = true;
        }
        // An update that did not complete but left the database as it was (the headless
        // updater put it back) does not end the start: the agent goes on with that
        // database and tries again at the next check.
        if (AtualizacaoAutomatica_ && InfoConexao_.startsWith(QLatin1Char('S'))) {
            // A failed update ends the start through pedeEncerramento, unless the loop runs again
            // or the wizard chose to go on without the update.
            if (!ExecutaAtualizadorBD(conexao) && !RefazProcesso_ && !segueSemAtualizacao_) {
                Q_EMIT pedeEncerramento();
                return resultado;
            }
        }
        if (RefazProcesso_) {
            continue;
        }
        // The executable update hook runs only with automatic updating, and only when it is set; a
        // false result stops the start with the current resultado.
        if (AtualizacaoAutomatica_ && atualizaExecutavel && !atualizaExecutavel()) {
            return resultado;
        }
        // When the first open fails, conexao stays closed, so the block below is skipped and the
        // loop ends with false.
        if (!abre()) {
            resultado = false;
        }
        if (conexao.isOpen()) {
            if (AtualizacaoAutomatica_ && !segueSemAtualizacao_ && BancoDesatualizado(conexao)) {
                // Closed before the updater runs; abre reopens it afterwards.
                conexao.close();
                if (!ExecutaAtualizadorBD(conexao) && !segueSemAtualizacao_) {
                    Q_EMIT pedeEncerramento();
                    return resultado;
                }
            }
            if (!abre()) {
                return false;
            }
            if (VersaoBD_.isEmpty() || VersaoBD_ == QLatin1String(".")) {
                leVersaoBanco(conexao);
            }
            resultado = true;
            // Registration is retried once after a fresh login; a second refusal makes the start
            // fail with a message.
            if (!RegistraConexaoBD()) {
                LoginServidor();
                if (!RegistraConexaoBD()) {
                    resultado = false;
                    ShowMsg(QStringLiteral("Erro."),
                            QStringLiteral("A conexão com o Servidor de Aplicação Caiu!"));
                }
            }
        }
        break;
    }
    return resultado;
}

// ---- Keep-alive ---------------------------------------------------------------------------

bool TfrmGetFile::passoPing() {
    if (encerrando_.load()) {
        return false;
    }
    // A reconnect is asked only when the server answers FALSE and a user was logged in; an empty
    // reply from an error never triggers one.
    return Ping() == QLatin1String("FALSE") && !usuarioLogado_.isEmpty();
}

void TfrmGetFile::armaReconexao() {
    if (!encerrando_.load()) {
        // Nothing is armed once shutdown has begun.
        Timer_.start();
    }
}

void TfrmGetFile::reconecta() {
    Timer_.stop();
    // A new login already under way (the timer fired again while it waited for the
    // server) covers this one.
    if (reconectando_ || encerrando_.load()) {
        return;
    }
    reconectando_ = true;
    try {
        LoginServidor();
        // 100 ms pauses separate login, registration and user login.
        pausePumping(PausaReconexao, PauseOnExit::Completes);
        RegistraConexaoBD();
        pausePumping(PausaReconexao, PauseOnExit::Completes);
        LogarUsuario(usuarioLogado_);
    } catch (const std::exception&) {
        // The results are not looked at; the next ping tries again.
    }
    // Cleared only after the try block, so a later ping can arm another reconnect.
    reconectando_ = false;
}

} // namespace backupov
