#pragma once

// TSSH2Client: one SSH-2 session to a server over TCP, on libssh2. It opens the socket
// (the TCP connect runs on a worker thread, so that Cancel can end the wait), starts the
// session, checks the server's host key with a HashManager, logs in with the permitted
// methods in a fixed order, and closes the session again. TSFTPClient (SftpClient.h)
// adds the SFTP channel; the program uses the session only through it.
//
// Threads: the client is used from one thread at a time. Cancel alone may be called from
// any thread, and from an event handler that runs while Connect waits for the TCP
// connect (the wait processes the thread's events). Every other call blocks its thread
// for network round trips: callers on the main thread run them through runPumping
// (common/Pump.h).
//
// Every failure is an ESSH2Exception. Passwords, pass phrases and keys are never logged.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <libssh2.h>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace backupov {

// Every error of the SSH session and of the SFTP client.
class ESSH2Exception : public std::runtime_error {
public:
    explicit ESSH2Exception(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// The server's host key differs from the one recorded for that host and port: the
// connection was refused.
class EChaveServidorMudou : public ESSH2Exception {
public:
    using ESSH2Exception::ESSH2Exception;
};

// The connect worker could not be set up.
class EWorkThreadException : public std::runtime_error {
public:
    explicit EWorkThreadException(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

enum TAuthMode {
    amTryAll,
    amPassword,
    amPublicKey,
    amKeyboardInteractive,
    amPublicKeyViaAgent,
};

// A set of TAuthMode.
class TAuthModes {
public:
    TAuthModes() = default;
    TAuthModes(std::initializer_list<TAuthMode> modes) {
        for (const TAuthMode m : modes) {
            insert(m);
        }
    }
    bool contains(TAuthMode m) const { return (bits_ & bit(m)) != 0; }
    void insert(TAuthMode m) { bits_ |= bit(m); }
    bool isEmpty() const { return bits_ == 0; }
    TAuthModes intersected(const TAuthModes& other) const {
        TAuthModes r;
        r.bits_ = bits_ & other.bits_;
        return r;
    }
    bool operator==(const TAuthModes&) const = default;

private:
    static unsigned bit(TAuthMode m) { return 1U << static_cast<unsigned>(m); }
    unsigned bits_ = 0;
};

// fsNew: nothing is stored for this host and port; fsChanged: the stored key differs.
enum TFingerprintState { fsNew, fsChanged };
enum TConnectHashAction { chaCancel, chaIgnore, chaSave };

class TSSH2Client;

using TNotifyEvent = std::function<void(TSSH2Client& sender)>;
// Decides about a server key that is new or changed (see Connect).
using TFingerprintEvent =
    std::function<void(TSSH2Client& sender, TFingerprintState state, TConnectHashAction& action)>;
// May replace the password answered to a keyboard-interactive prompt.
using TKeybInteractiveEvent = std::function<void(TSSH2Client& sender, QString& password)>;
// Sets `continuar` to false to stop (it starts true).
using TContinueEvent = std::function<void(TSSH2Client& sender, bool& continuar)>;
// After every block of a transfer (TSFTPClient).
using TTransferProgress = std::function<void(TSSH2Client& sender, const QString& fileName,
                                             quint64 transferred, quint64 total)>;

// The store of the servers' host keys. The client asks it after the key exchange and,
// when the connection goes on with a new or changed key that is to be kept, tells it to
// store that key (replacing the old one of the same kind for that host and port).
class IHashManager {
public:
    enum class Comparison { Match, NotFound, Mismatch };

    virtual ~IHashManager() = default;
    // keyType: LIBSSH2_HOSTKEY_TYPE_*. Throws ESSH2Exception when the store is unusable.
    virtual Comparison CheckHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                                    const QByteArray& key, int keyType) = 0;
    virtual void StoreHostKey(LIBSSH2_SESSION* session, const QString& host, quint16 port,
                              const QByteArray& key, int keyType) = 0;
    // The host-key methods of the keys recorded for host and port, comma-separated, as
    // the key exchange names them ("ssh-ed25519,ecdsa-sha2-nistp256"); empty when none is
    // recorded. The client asks the server for these only, so a known server shows a key
    // that can be compared with a recorded one.
    virtual QByteArray RecordedHostKeyMethods(LIBSSH2_SESSION* session, const QString& host,
                                              quint16 port) {
        (void)session;
        (void)host;
        (void)port;
        return {};
    }
};

class TSSH2Client {
public:
    // Raises the process-wide library use count; the first client initialises libssh2
    // ("Error initializing libssh2." when that fails).
    TSSH2Client();
    // Disconnects when connected; the last client releases libssh2.
    virtual ~TSSH2Client();
    TSSH2Client(const TSSH2Client&) = delete;
    TSSH2Client& operator=(const TSSH2Client&) = delete;

    // ---- Properties ---------------------------------------------------------------------

    const QString& Host() const { return FHost; }
    void setHost(const QString& host) { FHost = host; }
    quint16 Port() const { return FPort; }
    void setPort(quint16 port) { FPort = port; }
    const QString& UserName() const { return FUserName; }
    void setUserName(const QString& user) { FUserName = user; }
    // For password and keyboard-interactive login.
    const QString& Password() const { return FPassword; }
    void setPassword(const QString& password) { FPassword = password; }

    const TAuthModes& AuthModes() const { return FAuthModes; }
    // An empty set is ignored; a set holding amTryAll is stored as [amTryAll] alone.
    void setAuthModes(const TAuthModes& modes);

    // Kept for the callers that set it; no login reads it.
    const QString& PublicKeyPath() const { return FPubKeyPath; }
    void setPublicKeyPath(const QString& path) { FPubKeyPath = path; }
    // The private key for public-key login, as the text of a key file (PEM or OpenSSH
    // format). It stays in memory and is never written to disk.
    const QByteArray& PrivateKey() const { return privKey_; }
    void setPrivateKey(const QByteArray& key) { privKey_ = key; }
    // A private key file, read (never deleted) when no in-memory key is set.
    const QString& PrivateKeyPath() const { return FPrivKeyPath; }
    void setPrivateKeyPath(const QString& path) { FPrivKeyPath = path; }
    void setPrivKeyPassPhrase(const QString& passPhrase) { FPrivKeyPass = passPhrase; }

    const QString& ClientBanner() const { return FClientBanner; }
    void setClientBanner(const QString& banner) { FClientBanner = banner; }
    // The socket keep-alive option and the want-reply flag of libssh2's keep-alive.
    bool KeepAlive() const { return FKeepAlive; }
    void setKeepAlive(bool on) { FKeepAlive = on; }
    // Seconds: the keep-alive interval, raised to 10 at connect time when lower. It also
    // bounds every single wait for the server (a silent server fails the call after that
    // long instead of hanging it).
    int TimeOut() const { return FTimeOut; }
    void setTimeOut(int seconds) { FTimeOut = seconds; }
    // Socket send and receive buffer sizes in bytes; 0 (the default) leaves them to the
    // system's automatic sizing. A fixed size caps the bytes in flight: 8 KiB (16 KiB as
    // Linux counts it) made a 256 MiB loopback upload take 2.1 s instead of 1.25 s, and
    // would hold a link with 50 ms round trips to about 320 KB/s.
    int SockSndRcvBufLen() const { return FSockBufLen; }
    void setSockSndRcvBufLen(int bytes) { FSockBufLen = bytes; }
    // Encoding of names and paths exchanged with the server: 65001 UTF-8 (default),
    // 28591 Latin-1, 1200/1201 UTF-16 LE/BE; any other number: the system's encoding.
    quint16 CodePage() const { return FCodePage; }
    void setCodePage(quint16 codePage) { FCodePage = codePage; }
    // Asks for zlib compression (zlib@openssh.com or zlib) in both directions; a server
    // without it leaves the session uncompressed.
    bool Compression() const { return FCompression; }
    void setCompression(bool on) { FCompression = on; }
    // The host-key store; without one the server's key is not checked.
    const std::shared_ptr<IHashManager>& HashManager() const { return FHashMgr; }
    void setHashManager(std::shared_ptr<IHashManager> manager) { FHashMgr = std::move(manager); }
    // Address family of name resolution: 0 any, 4 IPv4, 6 IPv6.
    void setIPVersion(int version) { FIPVersion = version; }

    // A session exists, the socket is open and the login succeeded. Writing it connects
    // or disconnects when the value changes.
    bool Connected() const;
    void setConnected(bool connected);

    // libssh2's version text.
    static QString LibraryVersion();
    // Class name, " v" and the class version.
    virtual QString Version() const;
    // The negotiated methods, empty without a session.
    QString GetSessionMethodsStr() const;

    // ---- Events -------------------------------------------------------------------------

    TFingerprintEvent OnFingerprint;
    TKeybInteractiveEvent OnKeybdInteractive;
    // Asked after each failed round of login methods. Without a handler the round is
    // repeated until TentativasSemHandler rounds have failed: a repeated round sends the
    // same credentials again, so more would only count against the server's limit of
    // failed logins (OpenSSH: MaxAuthTries) without any chance to succeed.
    TContinueEvent OnAuthFailed;
    TNotifyEvent OnConnected;
    static constexpr int TentativasSemHandler = 3;

    // ---- Operations ---------------------------------------------------------------------

    // Socket, session, host key and login. Returns normally both when logged in
    // (Connected true) and when the login was abandoned or a new host key declined
    // (Connected false); raises ESSH2Exception for socket, resolution, session, protocol
    // and host-key errors, and when cancelled. Nothing when already connected.
    //
    // Host key (with a HashManager): a key the store does not know is stored (OnFingerprint
    // gets fsNew with chaSave and may answer chaIgnore, or chaCancel to disconnect without
    // an error); a key that differs from the stored one refuses the connection with
    // "A chave do servidor host:port mudou: conexão recusada." (OnFingerprint gets
    // fsChanged with chaCancel; only an explicit chaIgnore or chaSave lets it through).
    // Login: the permitted methods in the order password, keyboard-interactive, public key,
    // agent; a round that fails asks OnAuthFailed whether to try again.
    virtual void Connect();
    // Closes the session and the socket; safe when nothing is open.
    virtual void Disconnect();
    // The text of the last error.
    virtual QString GetLastSSHError(int code = 0) const;
    // Any thread; it does not wait. Stops a running Connect at once (it raises "Conexão
    // cancelada.") and makes transfers stop after their current block. With disconnect the
    // socket is shut down at once (ending any wait for the server) and the connection is
    // closed: right here when nothing runs, else by the running call as it returns.
    virtual void Cancel(bool disconnect = true);
    // ESSH2Exception with `message`, or with GetLastSSHError(code) when it is empty. After
    // a wait for the server that timed out, the session is given up first (SemResposta).
    [[noreturn]] void RaiseSSH2Error(const QString& message, int code = 0) const;
    // A call since the last Connect began failed because the server stopped answering
    // (a wait timed out): its socket was shut down, so nothing else waits on it.
    bool SemResposta() const { return semResposta_.load(); }

    QByteArray EncodeText(const QString& text) const { return EncodeText(text, FCodePage); }
    QString DecodeText(const QByteArray& bytes) const { return DecodeText(bytes, FCodePage); }
    static QByteArray EncodeText(const QString& text, quint16 codePage);
    static QString DecodeText(const QByteArray& bytes, quint16 codePage);

    // The methods one login round tries: everything with amTryAll, otherwise the
    // permitted ones the server's list (comma-separated) offers. Empty when none fits.
    static TAuthModes MetodosLogin(const TAuthModes& permitted, const QByteArray& serverList);
    // The answer to one keyboard-interactive challenge: only with exactly one prompt that
    // asks for a password (case-insensitive), the password (possibly replaced by the
    // handler), and only when that is not empty.
    static QString RespostaTeclado(int numPrompts, const QByteArray& prompt,
                                   const QString& password,
                                   const std::function<void(QString&)>& handler);

    // The socket of the session (-1 when none); for diagnostics and tests.
    int SocketHandle() const;

protected:
    LIBSSH2_SESSION* Session() const { return FSession; }
    bool Canceled() const { return FCanceled.load(); }
    void ClearCanceled() { FCanceled.store(false); }
    // The error of the last libssh2 call, cleared before a new request.
    void ClearLastError() const;
    // The last libssh2 failure lost the connection (socket error, time-out).
    bool TransportLost() const;

    // Runs the TCP connect of FHost:FPort on a worker thread while this thread keeps
    // processing its events; true when connected (FSocket set).
    virtual bool ConnectSocket();

    // Marks a running call; a disconnect that Cancel asks for while one runs happens when
    // the outermost one returns, on the thread that made it.
    class Operacao {
    public:
        explicit Operacao(TSSH2Client& client);
        ~Operacao();
        Operacao(const Operacao&) = delete;
        Operacao& operator=(const Operacao&) = delete;

    private:
        TSSH2Client& client_;
    };

private:
    bool TentaSenha(const QByteArray& user);
    bool TentaTeclado(const QByteArray& user);
    bool TentaChave(const QByteArray& user);
    bool TentaAgente(const QByteArray& user);
    void VerificaChaveServidor();
    void Conectado();
    [[noreturn]] void FalhaConexao() const;
    void FechaSocket();
    struct EstadoConexao;
    static void ExecutaConexao(const std::shared_ptr<EstadoConexao>& estado, const QByteArray& host,
                               const QByteArray& porta, int familia, int bufLen, bool keepAlive);
    static void RespostaTecladoCallback(const char* name, int nameLen, const char* instruction,
                                        int instructionLen, int numPrompts,
                                        const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                        LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses,
                                        void** abstract);

    QString FHost;
    quint16 FPort = 22;
    QString FUserName;
    QString FPassword;
    TAuthModes FAuthModes{amTryAll};
    QString FPubKeyPath;
    QString FPrivKeyPath;
    QByteArray privKey_;
    QString FPrivKeyPass;
    QString FClientBanner = QStringLiteral("SSH-2.0-libssh2_1.2.6");
    bool FKeepAlive = false;
    int FTimeOut = 0;
    int FSockBufLen = 0;
    quint16 FCodePage = 65001;
    bool FCompression = false;
    std::shared_ptr<IHashManager> FHashMgr;
    int FIPVersion = 0;

    bool FConnected = false;
    std::atomic<bool> FCanceled{false};
    QString FLastErrStr;
    LIBSSH2_SESSION* FSession = nullptr;

    // The socket is written by the owning thread under this lock; Cancel shuts it down
    // from any thread under the same lock, which ends any blocking libssh2 call at once.
    mutable std::mutex socketLock_;
    int FSocket = -1;

    // The connect worker's shared record while a connect runs (Cancel wakes it).
    std::mutex conexaoLock_;
    std::shared_ptr<EstadoConexao> conexao_;

    std::atomic<bool> conectando_{false};
    mutable std::atomic<bool> semResposta_{false};
    std::atomic<int> ocupado_{0};
    std::atomic<bool> desconectaPedido_{false};
};

} // namespace backupov
