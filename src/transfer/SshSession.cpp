/*
 * Opens and closes one libssh2 session over a TCP socket, with the host-key check and the login in
 * between. Connect resets the cancel and disconnect flags, gets a socket from ConnectSocket, and
 * then runs the handshake, VerificaChaveServidor and login rounds over it. ConnectSocket starts
 * ExecutaConexao on a detached thread and pumps events while it waits; an EstadoConexao record is
 * the only thing the two threads share. Cancel may run on any thread: it wakes that worker through
 * the record's eventfd and shuts the socket down under socketLock_. While an Operacao is alive, a
 * disconnect that Cancel requests is put off until the outermost one ends.
 */
#include "transfer/SshSession.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace backupov {

namespace {

// Appended to "TSSH2Client v" by Version.
const char* const VersaoClasse = "0.5";
// Preference list for both compression directions; "none" comes last so negotiation still succeeds
// with a server that has no zlib.
const char* const Compressao = "zlib@openssh.com,zlib,none";

QString ConexaoCancelada() {
    return QStringLiteral("Conexão cancelada.");
}

// Text of a system errno value, in the local 8-bit encoding.
QString TextoSistema(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

// The process-wide use count of libssh2: the first client initialises it, the last one
// releases it.
std::mutex usoBibliotecaLock;
// Guarded by usoBibliotecaLock; libssh2_init runs when it goes from 0 to 1, and libssh2_exit runs
// when it drops back to 0.
int usoBiblioteca = 0;

} // namespace

// What the connect worker and the waiting caller share. The worker never touches the
// client; the caller reads the result only once `terminado` is set, or gives the record up
// (`abandonado`), after which the worker closes whatever socket it still gets.
struct TSSH2Client::EstadoConexao {
    // Guards terminado, abandonado, socket and erro; evento is written without it.
    std::mutex lock;
    std::condition_variable fim;
    bool terminado = false;
    bool abandonado = false;
    // The connected socket the worker hands over. The caller swaps it out, and the destructor
    // closes whatever is still left in it.
    int socket = -1;
    // Text of the last failed step (resolution, socket or connect); it is cleared on success.
    QString erro;
    // Written by Cancel to wake the worker from its wait for the connect.
    int evento = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    EstadoConexao() = default;
    EstadoConexao(const EstadoConexao&) = delete;
    EstadoConexao& operator=(const EstadoConexao&) = delete;
    ~EstadoConexao() {
        if (socket >= 0) {
            ::close(socket);
        }
        if (evento >= 0) {
            ::close(evento);
        }
    }

    // Adds 1 to the eventfd counter. Every write leaves the descriptor readable, so a poll on it
    // returns.
    void acorda() const {
        const std::uint64_t um = 1;
        if (::write(evento, &um, sizeof um) < 0) {
            // the counter is already set: the worker is woken anyway
        }
    }

    // Polled by the worker between addresses, so an abandoned connect stops trying the remaining
    // ones.
    bool foiAbandonado() {
        std::lock_guard<std::mutex> l(lock);
        return abandonado;
    }
};

// ---- Life ---------------------------------------------------------------------------------

TSSH2Client::TSSH2Client() {
    std::lock_guard<std::mutex> l(usoBibliotecaLock);
    // The count is raised only after a successful init. A constructor that throws runs no
    // destructor, so a failed init never pairs with a libssh2_exit.
    if (usoBiblioteca == 0 && libssh2_init(0) != 0) {
        throw ESSH2Exception(QStringLiteral("Error initializing libssh2."));
    }
    ++usoBiblioteca;
}

TSSH2Client::~TSSH2Client() {
    // Runs before the count drops, so the session is freed while libssh2 is still initialised.
    Disconnect();
    std::lock_guard<std::mutex> l(usoBibliotecaLock);
    if (--usoBiblioteca == 0) {
        libssh2_exit();
    }
}

TSSH2Client::Operacao::Operacao(TSSH2Client& client) : client_(client) {
    // The count nests: an operation started inside another keeps it above zero.
    ++client_.ocupado_;
}

TSSH2Client::Operacao::~Operacao() {
    // The outermost operation consumes a pending disconnect request from Cancel. The exchange
    // makes sure only one of this destructor and Cancel performs it.
    if (--client_.ocupado_ == 0 && client_.desconectaPedido_.exchange(false)) {
        client_.Disconnect();
    }
}

// ---- Properties ---------------------------------------------------------------------------

void TSSH2Client::setAuthModes(const TAuthModes& modes) {
    // An empty set, or one equal to the current set, changes nothing. For example, {amPassword,
    // amTryAll} is stored as {amTryAll}.
    if (modes.isEmpty() || modes == FAuthModes) {
        return;
    }
    FAuthModes = modes.contains(amTryAll) ? TAuthModes{amTryAll} : modes;
}

bool TSSH2Client::Connected() const {
    // All three must hold; after a cancel has shut down the socket, FSession and FSocket can still
    // be set until Disconnect runs.
    return FSession != nullptr && SocketHandle() >= 0 && FConnected;
}

void TSSH2Client::setConnected(bool connected) {
    if (connected == Connected()) {
        return;
    }
    if (connected) {
        Connect();
    } else {
        Disconnect();
    }
}

int TSSH2Client::SocketHandle() const {
    // Locked because Cancel reads FSocket from other threads.
    std::lock_guard<std::mutex> l(socketLock_);
    return FSocket;
}

QString TSSH2Client::LibraryVersion() {
    return QString::fromLatin1(libssh2_version(0));
}

QString TSSH2Client::Version() const {
    return QStringLiteral("TSSH2Client v") + QLatin1String(VersaoClasse);
}

QString TSSH2Client::GetSessionMethodsStr() const {
    if (FSession == nullptr) {
        return {};
    }
    // A method type that libssh2 has no text for yields an empty string.
    const auto metodo = [this](int tipo) {
        const char* m = libssh2_session_methods(FSession, tipo);
        return m != nullptr ? QString::fromLatin1(m) : QString();
    };
    // The COMP field holds both directions, client-to-server first and then server-to-client,
    // separated by a space.
    return QStringLiteral("KEX: %1, CRYPT: %2, MAC: %3, COMP: %4, LANG: %5")
        .arg(metodo(LIBSSH2_METHOD_KEX), metodo(LIBSSH2_METHOD_CRYPT_CS),
             metodo(LIBSSH2_METHOD_MAC_CS),
             metodo(LIBSSH2_METHOD_COMP_CS) + QLatin1Char(' ') + metodo(LIBSSH2_METHOD_COMP_SC),
             metodo(LIBSSH2_METHOD_LANG_CS));
}

// ---- Texts --------------------------------------------------------------------------------

QByteArray TSSH2Client::EncodeText(const QString& text, quint16 codePage) {
    // The numbers are the code pages listed for CodePage; any other value falls back to the
    // system's 8-bit encoding.
    switch (codePage) {
    case 65001:
        return text.toUtf8();
    case 28591:
        return text.toLatin1();
    case 1200:
        return QStringEncoder(QStringConverter::Utf16LE).encode(text);
    case 1201:
        return QStringEncoder(QStringConverter::Utf16BE).encode(text);
    default:
        return text.toLocal8Bit();
    }
}

QString TSSH2Client::DecodeText(const QByteArray& bytes, quint16 codePage) {
    // The reverse of EncodeText, for the same code pages.
    switch (codePage) {
    case 65001:
        return QString::fromUtf8(bytes);
    case 28591:
        return QString::fromLatin1(bytes);
    case 1200:
        return QStringDecoder(QStringConverter::Utf16LE).decode(bytes);
    case 1201:
        return QStringDecoder(QStringConverter::Utf16BE).decode(bytes);
    default:
        return QString::fromLocal8Bit(bytes);
    }
}

// ---- Errors -------------------------------------------------------------------------------

QString TSSH2Client::GetLastSSHError(int code) const {
    QString texto = code != 0 ? QStringLiteral("No error") : TextoSistema(errno);
    // With a session present, libssh2's last error text replaces the text chosen on the line
    // before, and is empty when libssh2 gives no message.
    if (FSession != nullptr) {
        char* mensagem = nullptr;
        int tamanho = 0;
        libssh2_session_last_error(FSession, &mensagem, &tamanho, 0);
        texto = mensagem != nullptr ? QString::fromLocal8Bit(mensagem, tamanho) : QString();
    }
    return texto;
}

void TSSH2Client::RaiseSSH2Error(const QString& message, int code) const {
    // The message is picked before the time-out check, so the shutdown below does not change it.
    const QString texto = message.isEmpty() ? GetLastSSHError(code) : message;
    // Only a libssh2 time-out gives the session up. Other errors leave the socket usable for the
    // calls that follow.
    if (FSession != nullptr && libssh2_session_last_errno(FSession) == LIBSSH2_ERROR_TIMEOUT) {
        // The server stopped answering: the session is given up at once (its socket shut
        // down), so what follows a failure (closing the file, removing the piece, the
        // goodbye) fails at once instead of waiting the whole time-out again.
        semResposta_.store(true);
        std::lock_guard<std::mutex> l(socketLock_);
        if (FSocket >= 0) {
            ::shutdown(FSocket, SHUT_RDWR);
        }
    }
    throw ESSH2Exception(texto);
}

void TSSH2Client::ClearLastError() const {
    // Clearing before a request lets TransportLost and GetLastSSHError judge only that request's
    // outcome.
    if (FSession != nullptr) {
        libssh2_session_set_last_error(FSession, 0, nullptr);
    }
}

bool TSSH2Client::TransportLost() const {
    // With no session there is no transport, so it counts as lost.
    if (FSession == nullptr) {
        return true;
    }
    switch (libssh2_session_last_errno(FSession)) {
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
        return true;
    default:
        return false;
    }
}

// A step of Connect failed: the cancel text when Cancel caused it, else libssh2's text.
void TSSH2Client::FalhaConexao() const {
    // A cancel shuts the socket down, which makes libssh2 fail with a socket error; checking
    // Canceled first turns that into the cancel text.
    if (Canceled()) {
        throw ESSH2Exception(ConexaoCancelada());
    }
    RaiseSSH2Error({});
}

// ---- Connect ------------------------------------------------------------------------------

void TSSH2Client::Connect() {
    // A call while already connected does nothing and does not reset the cancel flag.
    if (Connected()) {
        return;
    }
    // Marks Connect as a running operation: a Cancel(true) made during it shuts the socket down,
    // and the disconnect itself happens when Connect returns or throws.
    Operacao operacao(*this);
    // Each flag is reset here so that a cancel, time-out or disconnect request from an earlier
    // call does not end this one.
    FCanceled.store(false);
    semResposta_.store(false);
    desconectaPedido_.store(false);
    conectando_.store(true);
    // Clears conectando_ on every exit, exceptions included, so Cancel without disconnect stops
    // shutting down the socket once Connect is over.
    struct FimConexao {
        std::atomic<bool>& conectando;
        ~FimConexao() { conectando.store(false); }
    } fimConexao{conectando_};

    // What a connect that raised left behind.
    Disconnect();

    FLastErrStr.clear();
    // On failure the worker's error text is used. When it is empty, RaiseSSH2Error falls back to
    // GetLastSSHError.
    if (!ConnectSocket()) {
        if (Canceled()) {
            throw ESSH2Exception(ConexaoCancelada());
        }
        RaiseSSH2Error(FLastErrStr);
    }

    // The session's user data is this client: the keyboard-interactive callback finds it
    // there.
    FSession = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    // Without a session there is no libssh2 error text either, so this raises with
    // GetLastSSHError's system-error path.
    if (FSession == nullptr) {
        RaiseSSH2Error({});
    }
    // The banner is encoded with the client's code page and kept in a local for the duration of
    // the set call.
    const QByteArray banner = EncodeText(FClientBanner);
    libssh2_session_banner_set(FSession, banner.constData());
    if (FCompression) {
        // OpenSSH offers only its delayed variant, zlib@openssh.com.
        libssh2_session_flag(FSession, LIBSSH2_FLAG_COMPRESS, 1);
        // A preference that cannot be set is only logged; the session then goes on with libssh2's
        // default compression methods.
        if (libssh2_session_method_pref(FSession, LIBSSH2_METHOD_COMP_CS, Compressao) != 0) {
            qDebug().noquote() << QStringLiteral("Error setting comp_cs: ") + GetLastSSHError();
        }
        if (libssh2_session_method_pref(FSession, LIBSSH2_METHOD_COMP_SC, Compressao) != 0) {
            qDebug().noquote() << QStringLiteral("Error setting comp_sc: ") + GetLastSSHError();
        }
    }
    // A server we know must show a key of a kind we recorded for it: otherwise a server
    // that offers a new kind of key first would pass as one never seen.
    if (FHashMgr) {
        // An empty list means no key is recorded for this host and port, and the default host-key
        // methods stay.
        const QByteArray metodos = FHashMgr->RecordedHostKeyMethods(FSession, FHost, FPort);
        if (!metodos.isEmpty() && libssh2_session_method_pref(FSession, LIBSSH2_METHOD_HOSTKEY,
                                                              metodos.constData()) != 0) {
            RaiseSSH2Error(QStringLiteral("Tipos de chave do servidor não suportados: ") +
                           QString::fromLatin1(metodos));
        }
    }
    // Blocking calls, each wait for the server bounded by TimeOut (at least 10 s).
    libssh2_session_set_blocking(FSession, 1);
    // Milliseconds: for example, FTimeOut 0 or 5 gives 10000, and FTimeOut 30 gives 30000.
    libssh2_session_set_timeout(FSession, static_cast<long>(std::max(FTimeOut, 10)) * 1000L);
    // The handshake uses the socket that ConnectSocket stored in FSocket.
    if (libssh2_session_handshake(FSession, SocketHandle()) != 0) {
        FalhaConexao();
    }
    // A cancel can land just after the handshake succeeded; it is honoured before any key check or
    // login.
    if (Canceled()) {
        throw ESSH2Exception(ConexaoCancelada());
    }

    if (FHashMgr) {
        VerificaChaveServidor();
        // VerificaChaveServidor disconnects without throwing when a new key is declined; the freed
        // session is how that outcome is seen here.
        if (FSession == nullptr) {
            return; // the new key was declined
        }
    }

    // Stored back, so the keep-alive interval set in Conectado is at least 10 seconds too.
    if (FTimeOut < 10) {
        FTimeOut = 10;
    }

    const QByteArray usuario = FUserName.toLocal8Bit();
    ClearLastError();
    // libssh2 returns no list when the server already accepted the user with the "none" method, or
    // when the request failed; the branch below tells these apart.
    const char* lista =
        libssh2_userauth_list(FSession, usuario.constData(), static_cast<unsigned>(usuario.size()));
    if (lista == nullptr) {
        if (libssh2_userauth_authenticated(FSession) != 0) {
            Conectado();
            return;
        }
        // A cancel or a lost connection raises its own error; anything else becomes the generic
        // message below.
        if (Canceled() || TransportLost()) {
            FalhaConexao();
        }
        Disconnect();
        throw ESSH2Exception(QStringLiteral("Could not get user auth list."));
    }
    // Copied once; every login round filters the same server list again.
    const QByteArray metodosServidor(lista);

    int rodadas = 0;
    for (;;) {
        // For example, permitted {amPublicKey} and a server list "publickey,password" give
        // {amPublicKey}.
        const TAuthModes metodos = MetodosLogin(FAuthModes, metodosServidor);
        if (metodos.isEmpty()) {
            // This throws without calling Disconnect; the session stays open until the next
            // Connect or Disconnect.
            throw ESSH2Exception(QStringLiteral("Server does not support requested auth mode(s)"));
        }
        // One attempt; a lost connection or a cancel ends the login with an error.
        const auto tenta = [this](bool (TSSH2Client::*metodo)(const QByteArray&),
                                  const QByteArray& u) {
            ClearLastError();
            const bool ok = (this->*metodo)(u);
            // A plain rejection only returns false, so the next method is tried. A cancel or a
            // transport failure ends the whole login with an exception.
            if (!ok && (Canceled() || TransportLost())) {
                FalhaConexao();
            }
            return ok;
        };
        bool ok = false;
        if (metodos.contains(amPassword)) {
            ok = tenta(&TSSH2Client::TentaSenha, usuario);
        }
        if (!ok && metodos.contains(amKeyboardInteractive)) {
            ok = tenta(&TSSH2Client::TentaTeclado, usuario);
        }
        if (!ok && metodos.contains(amPublicKey)) {
            ok = tenta(&TSSH2Client::TentaChave, usuario);
        }
        if (!ok && metodos.contains(amPublicKeyViaAgent)) {
            ok = tenta(&TSSH2Client::TentaAgente, usuario);
        }
        // Even after a method reports success, libssh2 must also show the session as authenticated
        // before it counts as logged in.
        if (ok && libssh2_userauth_authenticated(FSession) != 0) {
            Conectado();
            return;
        }
        ++rodadas;
        bool continuar = true;
        if (OnAuthFailed) {
            OnAuthFailed(*this, continuar);
        } else {
            // Without a handler, rounds 1 and 2 go on and round 3 stops, so three rounds are tried
            // in all.
            continuar = rodadas < TentativasSemHandler;
        }
        if (!continuar) {
            // A login that was given up returns normally, with Connected false.
            Disconnect();
            return;
        }
    }
}

// After a successful login. libssh2 sends its keep-alive messages from inside its waits
// once an interval is set; set before the login, they would reach the server during
// authentication, where OpenSSH answers them as protocol errors.
void TSSH2Client::Conectado() {
    // The keep-alive interval is FTimeOut seconds, at least 10 here; FKeepAlive supplies the
    // want-reply flag.
    libssh2_keepalive_config(FSession, FKeepAlive ? 1 : 0, static_cast<unsigned>(FTimeOut));
    FConnected = true;
    if (OnConnected) {
        OnConnected(*this);
    }
}

TAuthModes TSSH2Client::MetodosLogin(const TAuthModes& permitted, const QByteArray& serverList) {
    // With amTryAll the server's list is not consulted; each method is attempted in turn.
    if (permitted.contains(amTryAll)) {
        return {amPassword, amKeyboardInteractive, amPublicKey, amPublicKeyViaAgent};
    }
    TAuthModes metodos;
    // These are substring tests on the comma-separated list, not matches of whole entries.
    if (serverList.contains("password")) {
        metodos.insert(amPassword);
    }
    if (serverList.contains("publickey")) {
        if (permitted.contains(amPublicKeyViaAgent)) {
            metodos.insert(amPublicKeyViaAgent);
        }
        if (permitted.contains(amPublicKey)) {
            metodos.insert(amPublicKey);
        }
    }
    if (serverList.contains("keyboard-interactive")) {
        metodos.insert(amKeyboardInteractive);
    }
    // Password and keyboard-interactive are inserted whenever the server offers them; this
    // intersection drops those that are not permitted.
    return metodos.intersected(permitted);
}

void TSSH2Client::VerificaChaveServidor() {
    std::size_t tamanho = 0;
    int tipo = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* chave = libssh2_session_hostkey(FSession, &tamanho, &tipo);
    // A session without a host key raises libssh2's error text.
    if (chave == nullptr) {
        RaiseSSH2Error({});
    }
    const QByteArray chaveServidor(chave, static_cast<qsizetype>(tamanho));
    const IHashManager::Comparison comparacao =
        FHashMgr->CheckHostKey(FSession, FHost, FPort, chaveServidor, tipo);
    if (comparacao == IHashManager::Comparison::Match) {
        return;
    }
    // A key seen for the first time is recorded (trust on first use); a changed key is
    // refused unless the handler decides otherwise.
    const TFingerprintState estado =
        comparacao == IHashManager::Comparison::NotFound ? fsNew : fsChanged;
    // The defaults before the handler runs: a new key is saved, a changed key is refused.
    TConnectHashAction acao = estado == fsNew ? chaSave : chaCancel;
    if (OnFingerprint) {
        OnFingerprint(*this, estado, acao);
    }
    switch (acao) {
    case chaCancel:
        // Disconnect frees FSession, which tells Connect that a declined new key ends without an
        // error.
        Disconnect();
        if (estado == fsChanged) {
            throw EChaveServidorMudou(
                QStringLiteral("A chave do servidor %1 mudou: conexão recusada.")
                    .arg(FHost + QLatin1Char(':') + QString::number(FPort)));
        }
        return;
    case chaSave:
        // A key kept after a change is stored too, replacing the recorded one of its kind.
        FHashMgr->StoreHostKey(FSession, FHost, FPort, chaveServidor, tipo);
        return;
    case chaIgnore:
        return;
    }
}

// ---- Login methods ------------------------------------------------------------------------

bool TSSH2Client::TentaSenha(const QByteArray& user) {
    const QByteArray senha = FPassword.toLocal8Bit();
    // The password is sent in the local 8-bit encoding, whatever the code page.
    return libssh2_userauth_password_ex(FSession, user.constData(),
                                        static_cast<unsigned>(user.size()), senha.constData(),
                                        static_cast<unsigned>(senha.size()), nullptr) == 0;
}

bool TSSH2Client::TentaTeclado(const QByteArray& user) {
    // libssh2 calls RespostaTecladoCallback for each challenge the server sends.
    return libssh2_userauth_keyboard_interactive_ex(FSession, user.constData(),
                                                    static_cast<unsigned>(user.size()),
                                                    &TSSH2Client::RespostaTecladoCallback) == 0;
}

QString TSSH2Client::RespostaTeclado(int numPrompts, const QByteArray& prompt,
                                     const QString& password,
                                     const std::function<void(QString&)>& handler) {
    // A challenge with zero prompts, or with two or more, gets no answer.
    if (numPrompts != 1) {
        return {};
    }
    QString resposta = password;
    if (handler) {
        handler(resposta);
    }
    // For example, the prompt "Password: " with the password "x" gives "x", while the prompt
    // "Verification code:" gives an empty string.
    if (resposta.isEmpty() ||
        !QString::fromUtf8(prompt).toLower().contains(QLatin1String("password"))) {
        return {};
    }
    return resposta;
}

void TSSH2Client::RespostaTecladoCallback(const char* /*name*/, int /*nameLen*/,
                                          const char* /*instruction*/, int /*instructionLen*/,
                                          int numPrompts,
                                          const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                          LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                                          void** abstract) {
    // *abstract is the session user data set in Connect, which is this client.
    auto* self = static_cast<TSSH2Client*>(*abstract);
    if (self == nullptr || numPrompts != 1) {
        return;
    }
    const QByteArray prompt(prompts[0].text, static_cast<qsizetype>(prompts[0].length));
    std::function<void(QString&)> handler;
    // The handler wrapper lets RespostaTeclado stay static and be called without a client.
    if (self->OnKeybdInteractive) {
        handler = [self](QString& senha) { self->OnKeybdInteractive(*self, senha); };
    }
    const QString resposta = RespostaTeclado(numPrompts, prompt, self->FPassword, handler);
    if (resposta.isEmpty()) {
        // An empty answer leaves responses[0] untouched, so no reply text is set.
        return;
    }
    // The answer's length is its length in bytes; libssh2 frees it with its allocator,
    // which is malloc/free for a session created without allocators.
    const QByteArray bytes = resposta.toLocal8Bit();
    auto* texto = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes.size())));
    if (texto == nullptr) {
        return;
    }
    std::memcpy(texto, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    responses[0].text = texto;
    responses[0].length = static_cast<unsigned>(bytes.size());
}

bool TSSH2Client::TentaChave(const QByteArray& user) {
    const QByteArray frase = FPrivKeyPass.toLocal8Bit();
    // An in-memory key takes precedence over a key file. With neither set, this method fails
    // without contacting the server.
    if (!privKey_.isEmpty()) {
        // Key texts stored on Windows may carry CR LF line ends.
        QByteArray chave = privKey_;
        chave.replace("\r\n", "\n");
        if (!chave.endsWith('\n')) {
            chave.append('\n');
        }
        return libssh2_userauth_publickey_frommemory(
                   FSession, user.constData(), static_cast<std::size_t>(user.size()), nullptr, 0,
                   chave.constData(), static_cast<std::size_t>(chave.size()),
                   frase.constData()) == 0;
    }
    if (!FPrivKeyPath.isEmpty()) {
        const QByteArray arquivo = QFile::encodeName(FPrivKeyPath);
        // The public key path is nullptr, so libssh2 is expected to derive the public key from the
        // private key file.
        return libssh2_userauth_publickey_fromfile_ex(FSession, user.constData(),
                                                      static_cast<unsigned>(user.size()), nullptr,
                                                      arquivo.constData(), frase.constData()) == 0;
    }
    return false;
}

bool TSSH2Client::TentaAgente(const QByteArray& user) {
    LIBSSH2_AGENT* agente = libssh2_agent_init(FSession);
    if (agente == nullptr) {
        return false;
    }
    bool ok = false;
    if (libssh2_agent_connect(agente) == 0) {
        if (libssh2_agent_list_identities(agente) == 0) {
            libssh2_agent_publickey* identidade = nullptr;
            libssh2_agent_publickey* anterior = nullptr;
            // The previous identity is passed each time, so the agent moves on to the next key;
            // the loop ends at the first key accepted or after the last one.
            while (!ok && libssh2_agent_get_identity(agente, &identidade, anterior) == 0) {
                ok = libssh2_agent_userauth(agente, user.constData(), identidade) == 0;
                // After a transport failure the remaining identities would fail too, so the loop
                // stops.
                if (!ok && TransportLost()) {
                    break;
                }
                anterior = identidade;
            }
        }
        libssh2_agent_disconnect(agente);
    }
    libssh2_agent_free(agente);
    return ok;
}

// ---- Socket -------------------------------------------------------------------------------

void TSSH2Client::ExecutaConexao(const std::shared_ptr<EstadoConexao>& estado,
                                 const QByteArray& host, const QByteArray& porta, int familia,
                                 int bufLen, bool keepAlive) {
    // Keeps the error of the last address tried, so when every address fails, the error from the
    // final address is reported.
    QString erro;
    int conectado = -1;

    addrinfo dicas{};
    dicas.ai_family = familia;
    dicas.ai_socktype = SOCK_STREAM;
    dicas.ai_protocol = IPPROTO_TCP;
    addrinfo* enderecos = nullptr;
    const int rc = ::getaddrinfo(host.constData(), porta.constData(), &dicas, &enderecos);
    if (rc != 0) {
        erro = rc == EAI_SYSTEM ? TextoSistema(errno) : QString::fromLocal8Bit(gai_strerror(rc));
    }
    // getaddrinfo can return several addresses, for example IPv6 and IPv4; they are tried in order
    // until one connects.
    for (addrinfo* a = enderecos; a != nullptr && !estado->foiAbandonado(); a = a->ai_next) {
        // Non-blocking so the connect can be waited on together with the cancel event.
        const int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            erro = TextoSistema(errno);
            continue;
        }
        // Set before connect, so the sizes are in place when the connection is opened.
        if (bufLen > 0) {
            ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bufLen, sizeof bufLen);
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufLen, sizeof bufLen);
        }
        const int manter = keepAlive ? 1 : 0;
        ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &manter, sizeof manter);
        // Requests are small and each waits for its answer: none is held back for the
        // acknowledgement of the one before (Nagle).
        const int semAtraso = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &semAtraso, sizeof semAtraso);

        int resultado = 0;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            resultado = errno;
        }
        if (resultado == EINPROGRESS) {
            // Until the system ends the connect (as a blocking connect would) or Cancel
            // writes the event.
            pollfd espera[2] = {{s, POLLOUT, 0}, {estado->evento, POLLIN, 0}};
            int n = 0;
            do {
                // No time limit: only the end of the connect or the cancel event ends the wait;
                // EINTR restarts it.
                n = ::poll(espera, 2, -1);
            } while (n < 0 && errno == EINTR);
            if (n < 0 || (espera[1].revents & POLLIN) != 0) {
                // A cancel takes precedence even when the connect has finished in the same poll.
                resultado = n < 0 ? errno : ECANCELED;
            } else {
                socklen_t tamanho = sizeof resultado;
                // SO_ERROR gives the outcome of the non-blocking connect, with 0 for success.
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &resultado, &tamanho) != 0) {
                    resultado = errno;
                }
            }
        }
        if (resultado == 0) {
            // Back to blocking mode, since the session is later run in libssh2's blocking mode
            // over this socket.
            const int flags = ::fcntl(s, F_GETFL);
            ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
            conectado = s;
            erro.clear();
            break;
        }
        erro = TextoSistema(resultado);
        ::close(s);
    }
    if (enderecos != nullptr) {
        ::freeaddrinfo(enderecos);
    }

    std::lock_guard<std::mutex> l(estado->lock);
    // The caller has gone, so no one will take the socket and it is closed here.
    if (estado->abandonado) {
        if (conectado >= 0) {
            ::close(conectado);
        }
    } else {
        estado->socket = conectado;
        estado->erro = erro;
    }
    estado->terminado = true;
    // Set under the lock, so the caller's predicate wait cannot miss it.
    estado->fim.notify_all();
}

bool TSSH2Client::ConnectSocket() {
    auto estado = std::make_shared<EstadoConexao>();
    // The event is how Cancel wakes the worker; without it, a connect could not be cancelled.
    if (estado->evento < 0) {
        throw EWorkThreadException(QStringLiteral("Could not create events."));
    }
    // Any IP version other than 4 or 6 resolves both families.
    const int familia = FIPVersion == 4 ? AF_INET : FIPVersion == 6 ? AF_INET6 : AF_UNSPEC;
    try {
        // The thread gets its own copy of the shared record, so the record outlives this call when
        // the connect is abandoned.
        std::thread(&TSSH2Client::ExecutaConexao, estado, FHost.toLocal8Bit(),
                    QByteArray::number(FPort), familia, FSockBufLen, FKeepAlive)
            .detach();
    } catch (const std::system_error&) {
        throw EWorkThreadException(QStringLiteral("Could not start the connect thread."));
    }
    {
        std::lock_guard<std::mutex> l(conexaoLock_);
        // Published so that Cancel, on any thread, can wake this worker.
        conexao_ = estado;
    }
    if (Canceled()) {
        estado->acorda(); // a Cancel that came before the record was published
    }

    // Wait, processing this thread's events, until the worker is done or Cancel is called.
    bool terminado = false;
    // Wakes every millisecond to process events, so an event handler can call Cancel during the
    // wait.
    while (!terminado && !Canceled()) {
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::processEvents();
        }
        std::unique_lock<std::mutex> l(estado->lock);
        terminado = estado->fim.wait_for(l, std::chrono::milliseconds(1),
                                         [&] { return estado->terminado; });
    }

    int s = -1;
    {
        std::lock_guard<std::mutex> l(estado->lock);
        if (!estado->terminado) {
            // Cancelled: the worker is not waited for; it ends on the event (or after a
            // name look-up that cannot be interrupted) and closes its socket itself.
            estado->abandonado = true;
            estado->acorda();
        } else {
            FLastErrStr = estado->erro;
            // The swap leaves -1 in the record, so its destructor does not close the socket taken
            // over here.
            std::swap(s, estado->socket);
        }
    }
    {
        std::lock_guard<std::mutex> l(conexaoLock_);
        // Once this is cleared, a later Cancel no longer writes to this record's event.
        conexao_.reset();
    }
    // A cancel that arrived after the connect completed still discards the new socket.
    if (Canceled() || s < 0) {
        if (s >= 0) {
            ::close(s);
        }
        return false;
    }
    std::lock_guard<std::mutex> l(socketLock_);
    FSocket = s;
    return true;
}

void TSSH2Client::FechaSocket() {
    std::lock_guard<std::mutex> l(socketLock_);
    // Closed under the lock, so Cancel cannot shut down a descriptor number that has already been
    // reused.
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
}

// ---- Disconnect and cancel ----------------------------------------------------------------

void TSSH2Client::Disconnect() {
    if (FSession != nullptr) {
        // The goodbye may not wait long for a server that stopped answering.
        libssh2_session_set_timeout(FSession, 5000L);
        // A lost transport would only make the goodbye fail, so it is skipped and the session is
        // just freed.
        if (!TransportLost()) {
            const QByteArray descricao = (FClientBanner + QStringLiteral(": ") + Version() +
                                          QStringLiteral(" going to shutdown. Bye."))
                                             .toLocal8Bit();
            libssh2_session_disconnect_ex(FSession, SSH_DISCONNECT_BY_APPLICATION,
                                          descricao.constData(), "");
        }
        // The session is freed before the socket is closed.
        libssh2_session_free(FSession);
        FSession = nullptr;
    }
    FechaSocket();
    // Cleared even with no session open.
    FConnected = false;
}

void TSSH2Client::Cancel(bool disconnect) {
    // Set first, so every check of Canceled made after this point sees it.
    FCanceled.store(true);
    {
        std::lock_guard<std::mutex> l(conexaoLock_);
        // Null unless ConnectSocket is waiting for a worker.
        if (conexao_) {
            conexao_->acorda();
        }
    }
    if (disconnect) {
        desconectaPedido_.store(true);
    }
    // Without a disconnect request, the socket is shut down only while Connect is running.
    if (disconnect || conectando_.load()) {
        // Ends any blocking call on the socket at once; the owning thread closes it.
        std::lock_guard<std::mutex> l(socketLock_);
        if (FSocket >= 0) {
            ::shutdown(FSocket, SHUT_RDWR);
        }
    }
    // With no operation running, the disconnect happens here and takes the pending request;
    // otherwise the outermost Operacao performs it.
    if (disconnect && ocupado_.load() == 0 && desconectaPedido_.exchange(false)) {
        try {
            Disconnect();
        } catch (...) {
            // a failing disconnect is of no interest to a cancel
        }
    }
}

} // namespace backupov
