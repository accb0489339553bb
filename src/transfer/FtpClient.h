#pragma once

// The FTP client the transfer routines use (upload driver, folder mirror, connection
// test): one object is one logged-in session with a current remote folder, on libcurl.
//
// Session. Connect() logs in and keeps the control connection open; every later call
// reuses it (one libcurl easy handle per session), so a folder walk followed by an
// upload is one login, as with a classic FTP client component. Disconnect() sends QUIT
// and closes it. After a failure that breaks the control connection (a cut, a time-out,
// a cancelled transfer) Connected() answers false and every call but Connect() and
// Disconnect() raises ErroFtp; the caller reconnects when it wants to go on.
//
// Current folder. The client keeps the current remote folder as an absolute path text,
// starting at the folder the server puts the session in after login (its PWD answer;
// "/" when the server gives none). ChangeDir enters a folder relative to it (or an
// absolute one, when the text starts with "/"); the other calls work in it. Each
// request names its folder by the absolute path, so the server is always told where to
// work (one CWD per request, skipped when the previous request was in the same folder).
//
// Names. Folder and file names are sent as UTF-8 bytes exactly as given: blanks, "#",
// "%", ";" and "?" are plain characters of a name, never URL syntax (in request URLs
// every byte outside the unreserved set is percent-escaped, and commands such as DELE,
// MKD, RNFR and RNTO carry the raw name). A name with a carriage return, line feed or
// NUL cannot be sent over FTP and raises ErroFtp before anything goes out.
//
// Modes. Passive (the default): EPSV, then PASV when the server does not know EPSV; the
// data connection goes to the control connection's address. Active (Passive false): the
// server connects back to the address of the control connection's local end, on a port
// the system picks (EPRT, then PORT).
//
// Time limits (each a property, read by every call):
// - ConnectTimeout, 15 s: the TCP connect plus the greeting and the login.
// - StallTimeout, 30 s: a transfer that moves less than 1 byte per second for this long
//   fails (a dead link, a server that stops reading). The upload driver sets it to
//   [Transferencia] PrazoSemProgressoS.
// - ResponseTimeout, 30 s: the wait for each reply on the control connection (CWD, MKD,
//   the data-connection set-up, QUIT). After an upload, libcurl waits at most 60 s for
//   the server's final reply.
// - In active mode, the wait for the server's data connection is ConnectTimeout.
// No proxy is used, not even one named in the environment. TCP keep-alive probes keep
// the idle control connection alive through NAT devices during long transfers.
//
// Threads. Every call except Cancel() blocks until the server has answered: the main
// thread calls them through runPumping (common/Pump.h), which runs them on a worker
// while the main thread keeps its events. The object has no thread affinity: it can be
// created on one thread and used on another, as long as one thread at a time calls it.
// Cancel() alone may be called from any thread at any time.
//
// Errors. Every failure raises ErroFtp with a Portuguese text that says what was being
// done, why it failed and, when the server answered, its reply (e.g. "530 Login
// incorrect."). The password never appears in a message.

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace backupov {

struct SessaoFtp; // the libcurl side of a session (ClienteFtp.cpp)

// Every FTP failure: connection, login, refused command, transfer, cancel.
class ErroFtp : public std::runtime_error {
public:
    // codigoResposta: the server's reply code that refused the command, 0 when the
    // failure is not a refusal (no connection, cut, time-out, local file, cancel).
    // tempoEsgotado: the server stopped answering (a time limit below ran out).
    explicit ErroFtp(const QString& mensagem, int codigoResposta = 0, bool tempoEsgotado = false)
        : std::runtime_error(mensagem.toStdString()), codigo_(codigoResposta),
          tempoEsgotado_(tempoEsgotado) {}
    QString message() const { return QString::fromStdString(what()); }
    int codigoResposta() const { return codigo_; }
    // The server answered the command with a refusal (reply 4xx or 5xx).
    bool recusada() const { return codigo_ >= 400 && codigo_ < 600; }
    bool tempoEsgotado() const { return tempoEsgotado_; }

private:
    int codigo_;
    bool tempoEsgotado_;
};

class ClienteFtp {
public:
    // Bytes of the file sent so far and the file's size.
    using Progresso = std::function<void(qint64 enviados, qint64 total)>;

    ClienteFtp();
    // Disconnects (QUIT) when still connected; that can wait up to ResponseTimeout for a
    // hung server, so callers disconnect through runPumping before they let it go.
    ~ClienteFtp();
    ClienteFtp(const ClienteFtp&) = delete;
    ClienteFtp& operator=(const ClienteFtp&) = delete;

    // Connection settings, read by Connect().
    QString Host() const { return host_; }
    void setHost(const QString& host) { host_ = host; }
    int Port() const { return port_; }
    void setPort(int port) { port_ = port; }
    QString Username() const { return usuario_; }
    void setUsername(const QString& usuario) { usuario_ = usuario; }
    void setPassword(const QString& senha) { senha_ = senha; }
    bool Passive() const { return passivo_; }
    void setPassive(bool passivo) { passivo_ = passivo; }

    std::chrono::milliseconds ConnectTimeout() const { return tempoConexao_; }
    void setConnectTimeout(std::chrono::milliseconds t) { tempoConexao_ = t; }
    static constexpr std::chrono::seconds StallTimeoutPadrao{30};
    std::chrono::seconds StallTimeout() const { return tempoParado_; }
    void setStallTimeout(std::chrono::seconds t) { tempoParado_ = t; }
    std::chrono::seconds ResponseTimeout() const { return tempoResposta_; }
    void setResponseTimeout(std::chrono::seconds t) { tempoResposta_ = t; }
    // The most an upload sends per second, in bytes (libcurl paces it); 0: no limit.
    void setLimiteEnvio(qint64 bytesPorSegundo) { limiteEnvio_ = bytesPorSegundo; }

    // Called during Put on the thread that runs Put (a worker under runPumping: hand
    // what it shows to the main thread with a queued call), first with (0, size), then
    // whenever more bytes have gone out, last with (size, size) (one (0, 0) for an empty
    // file). It may call Cancel(). An exception it raises ends the transfer (the control
    // connection is closed) and leaves Put as it is.
    void setProgresso(Progresso progresso) { progresso_ = std::move(progresso); }

    // Opens the control connection and logs in; the current folder becomes the server's
    // start folder. An open session is closed first.
    void Connect();
    // Logged in and the control connection still open.
    bool Connected() const;
    // Sends QUIT and closes the connection; nothing when not connected. Never raises.
    void Disconnect();

    // The current remote folder, absolute ("/" at the server's root).
    QString CurrentDir() const { return pastaAtual_; }
    // Enters `pasta` relative to the current folder (absolute when it starts with "/";
    // "." and ".." are understood). false, with the current folder kept, when the server
    // refuses (no such folder, no permission); ErroFtp for every other failure.
    bool ChangeDir(const QString& pasta);
    // Creates the folder `nome` in the current folder (MKD); ErroFtp when the server
    // refuses (recusada()) or on any other failure.
    void MakeDir(const QString& nome);

    // Sends the local file to `nomeRemoto` in the current folder with STOR: an existing
    // remote file is replaced, never appended to. The file is read in pieces as it goes
    // out. Returns only when the server has confirmed the whole file; everything else
    // (local file unreadable or shorter than when opened, refusal, cut, time-out,
    // Cancel()) raises ErroFtp. After a failure the remote file may hold a partial copy.
    // With `inicio` > 0 (a resumed put: the remote file holds the local file's first
    // `inicio` bytes) only the rest is sent, with APPE, after the remote file's bytes; the
    // progress then counts from `inicio`.
    void Put(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio = 0);
    // The bytes of the file `nome` in the current folder from `inicio` to its end (RETR
    // after REST), when there are at most `maximo` of them; more raise ErroFtp.
    QByteArray Read(const QString& nome, qint64 inicio, qint64 maximo);

    // Names in the current folder (NLST), as the server gives them, without "." and "..".
    QStringList List();
    // Deletes the file `nome` of the current folder (DELE).
    void Delete(const QString& nome);
    // Renames `de` to `para` in the current folder (RNFR, RNTO).
    void Rename(const QString& de, const QString& para);
    // Size in bytes of the file `nome` in the current folder (SIZE); -1 when the server
    // has no such file or does not tell sizes.
    qint64 Size(const QString& nome);

    // Makes the blocking call under way end as soon as libcurl next checks (at once from
    // the progress callback, within about a second otherwise) with ErroFtp; the control
    // connection is closed. Safe from any thread. Each new call clears the request.
    void Cancel() { cancelado_.store(true); }

private:
    friend struct AcessoClienteFtp;

    // The session, or ErroFtp when not connected.
    SessaoFtp& sessao() const;
    QString servidor() const; // "host:port", for messages

    QString host_;
    int port_ = 21;
    QString usuario_;
    QString senha_;
    bool passivo_ = true;
    std::chrono::milliseconds tempoConexao_{15000};
    std::chrono::seconds tempoParado_{StallTimeoutPadrao};
    std::chrono::seconds tempoResposta_{30};
    qint64 limiteEnvio_ = 0;
    Progresso progresso_;

    std::unique_ptr<SessaoFtp> sessao_;
    QString pastaAtual_ = QStringLiteral("/");
    std::atomic<bool> cancelado_{false};
};

} // namespace backupov
