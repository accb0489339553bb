#pragma once

// ServidorRemoto: one session with a transfer server, whatever its kind. The upload driver
// (TFrm_Progress), the folder mirror (EspelhoArquivos) and the connection test work through
// it; ServidorFtp (FtpRemoteServer.h, over ClienteFtp) and ServidorSftp
// (SftpRemoteServer.h, over TSFTPClient) carry it out, and CriaServidorRemoto makes the one
// a kind of transfer asks for.
//
// A session is made for one group of the transfer settings (PerfilBanco: the backup
// server, group banco; PerfilArquivos: the mirror server, group arquivos) and reads that
// group when it is made: call the settings' reload first.
//
// Folders. The session has a current remote folder. Its base is the group's base folder
// (caminho), reached by entraBase:
// - FTP: from the server's root "/", level by level, missing levels created (both groups).
// - SFTP, group banco: the start folder of the session joined with the base text as it is
//   (start folder + caminho); group arquivos: the base text as the server resolves it
//   (absolute, or relative to the server's default folder). Never created; when it cannot
//   be entered, the session stays in its start folder.
// Every other folder call works from the current folder. Names of folders and files are
// plain names of the current folder.
//
// Threads. Every call except cancela blocks until the server has answered: the main thread
// calls them through runPumping (common/Pump.h). One thread at a time uses a session;
// cancela alone may come from any thread at any time.
//
// Errors. A failure raises a std::exception whose what() is the Portuguese text for the
// operator (ErroFtp, ESSH2Exception, std::runtime_error for a local file that cannot be
// read; callers raise ErroServidorRemoto). A password never appears in a text.

#include "transfer/TransferSettings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QFileInfo;
class QObject;

namespace backupov {

// The groups of the transfer settings a session can be made for.
inline constexpr int PerfilBanco = 0;    // the backup server (group banco)
inline constexpr int PerfilArquivos = 1; // the mirror server (group arquivos)

enum class EstadoConexao {
    Conectado,
    LoginRecusado, // the server refused the user, the password or the key
    Inalcancavel,  // no session: no answer, connection refused, time-out, protocol failure
    ChaveMudou,    // the SFTP server's host key is not the one recorded: refused
};

struct ResultadoConexao {
    EstadoConexao estado = EstadoConexao::Inalcancavel;
    // What went wrong, for the operator; empty when connected.
    QString erro;
    // The connect has already said what there was to say about the failure: the SFTP
    // connect writes each failed attempt to the program log ("Logon ftp tentativa N") and
    // ends a refused login without a word. An FTP failure is left to the caller to tell.
    bool jaInformada = false;

    bool conectado() const { return estado == EstadoConexao::Conectado; }
};

// A failure the callers of a session raise themselves (a folder that cannot be entered, a
// transfer stopped on the way).
class ErroServidorRemoto : public std::runtime_error {
public:
    explicit ErroServidorRemoto(const QString& mensagem)
        : std::runtime_error(mensagem.toStdString()) {}
};

class ServidorRemoto {
public:
    // Bytes of the file sent so far and the file's size.
    using Progresso = std::function<void(qint64 enviados, qint64 total)>;

    virtual ~ServidorRemoto() = default;
    ServidorRemoto(const ServidorRemoto&) = delete;
    ServidorRemoto& operator=(const ServidorRemoto&) = delete;

    // Opens the session and logs in (an open one is closed first); the current folder is
    // the session's start folder. Never raises for a failure of the server: the result
    // tells it. The FTP connect is one attempt; the SFTP connect makes a second one after
    // an error, none after a refused login nor after a server that took the connection
    // and then said nothing for the whole time-out. A call of an SFTP session that timed
    // out gives the session up (conectado() is false afterwards): nothing waits on that
    // server again.
    virtual ResultadoConexao conecta() = 0;
    // Logged in and the connection still open: a connection the server has closed (even
    // while the session was idle) counts as gone.
    virtual bool conectado() const = 0;
    // Ends the session; nothing when there is none. Never raises.
    virtual void desconecta() = 0;

    // The current remote folder, as an absolute path when the server tells one.
    virtual QString pastaAtual() const = 0;
    // Enters the group's base folder (see above). false when the transfers cannot go on:
    // an FTP base that cannot be entered nor made; never for SFTP, which then stays in
    // the start folder. FTP raises when the server's root cannot be entered.
    virtual bool entraBase() = 0;
    // After entraBase: the group's base folder text when it could not be entered (SFTP:
    // the session then works from its start folder, where nothing of the group belongs);
    // empty when it was entered, or when the group has no base folder.
    virtual QString baseNaoEncontrada() const { return {}; }
    // Walks `caminho` level by level from the current folder (levels as NiveisPastaRemota
    // gives them, RemoteFolders.h): a missing level is created when `cria` (SFTP: mode
    // 0755). false when a level can neither be entered nor made; the session stays in the
    // last folder it entered. An empty path changes nothing and gives true.
    virtual bool entraPasta(const QString& caminho, bool cria) = 0;
    // Enters the folder `nome` of the current folder, making it when missing (SFTP: mode
    // 0755). Raises with the server's reason when it cannot be made, and "Não foi possível
    // entrar na pasta " + nomeDaPasta(nome) when it cannot be entered afterwards.
    virtual void entraOuCriaPasta(const QString& nome) = 0;
    // How the messages of this kind name the folder `caminho` below the current folder:
    // FTP as it is given, SFTP as the current folder + "/" + caminho.
    virtual QString nomeDaPasta(const QString& caminho) const = 0;

    // Sends the local file to `nomeRemoto` in the current folder, replacing a file of that
    // name (never appending to it). The bytes go to the temporary name
    // NomeTemporarioEnvio(nomeRemoto) in the same folder; once the server holds them and
    // tells a size equal to the local file's when the put began, that file takes the final
    // name (renomeia: an older file of that name gives way). So the final name holds a
    // whole file or stays as it was: a local file that cannot be read, a refusal, a cut,
    // cancela or a size that differs raise and never touch it. After a failure the piece
    // under the temporary name is deleted when the server can still be reached
    // (descartaParcial); a cut or a cancel may leave it, and the next put of that name
    // replaces it.
    //
    // With setRetomada, a put goes on where an earlier one of the same local file to the
    // same name, folder and server stopped: the record (EnviosRetomaveis,
    // ResumableUploads.h) names the local file as it was then (size, modification time,
    // MD5); when it is still that file, the piece under the temporary name is no longer
    // than it, and its last bytes (up to TrechoConferido before its end) are the file's own,
    // the put sends only the rest (SFTP: writes from the piece's size on; FTP: APPE; a
    // server that refuses to go on with the piece gets the whole file, once, in the same
    // put). Anything else starts the piece again from the first byte. The entry is written before
    // the first byte goes out and dropped once the file took its final name; a piece that a
    // cut or a cancel left (the session gone, the local file as it was) is kept for that.
    // Before the put, pieces of other puts left in the folder (names of the shape
    // NomeTemporarioEnvio gives) are deleted, except those of a put the record still
    // holds for a local file that exists.
    //
    // With setPrazoSemProgresso, a put (with its checks) that reports no progress for that
    // long is cut once (cancela) and fails with "Envio de NAME interrompido: nenhum
    // progresso em N s".
    void envia(const QString& arquivoLocal, const QString& nomeRemoto);
    // Turns on the resumed puts of envia, with the record in the file `registro` (empty: off,
    // the default: every put starts from the first byte and leaves other pieces alone).
    void setRetomada(const QString& registro) { retomada_ = registro; }
    // The most a put may go without progress; 0 (the default): no limit of the session's
    // own (the clients' time-outs still hold).
    virtual void setPrazoSemProgresso(std::chrono::seconds prazo) { prazoSemProgresso_ = prazo; }
    std::chrono::seconds prazoSemProgresso() const { return prazoSemProgresso_; }
    // After envia, also one that failed: where its put began (the size of the piece it went
    // on from; 0 for a whole put), and the furthest position of the file the progress
    // reported (at least the start).
    qint64 inicioUltimoEnvio() const { return inicio_.load(); }
    qint64 alcanceUltimoEnvio() const { return alcance_.load(); }
    // The last envia failed because the server stopped answering: no progress for the set
    // time, or a time-out of the client itself (not a connection the server or the link
    // closed).
    bool semRespostaNoUltimoEnvio() const { return semRespostaNoEnvio_.load(); }
    // Whether the current folder holds `nome` (exactly that name: FTP as listed, SFTP a
    // file that can be opened for reading). Raises when it cannot be asked.
    virtual bool existe(const QString& nome) = 0;
    // The size the server tells of the file `nome` of the current folder; -1 when it has no
    // such file or tells no size.
    virtual qint64 tamanho(const QString& nome) = 0;
    // Deletes the file `nome` of the current folder.
    virtual void apaga(const QString& nome) = 0;
    // Renames `de` to `para` in the current folder. A file named `para` gives way to it
    // (SFTP deletes it first, as an OpenSSH server does not rename over a file; an FTP
    // server's RNTO replaces it).
    virtual void renomeia(const QString& de, const QString& para) = 0;

    // Makes the call under way end as soon as the client next checks, with a failure (the
    // SFTP session is closed by it, the FTP connection too). Any thread, never waits.
    virtual void cancela() = 0;

    // The progress of envia: called with (sent, size) on the thread that runs envia, or,
    // with `destino`, queued to `destino`'s thread. `destino` must outlive the session's
    // transfers; calls still queued when it is destroyed are dropped. `enviados` is the
    // position in the whole file (a resumed put starts at the piece's size). The FTP session
    // reports (start, size) first; both report after each piece sent, the last time with
    // (size, size) (SFTP: no report for an empty file).
    void setProgresso(Progresso progresso, QObject* destino = nullptr);

    // The most a put sends per second, in bytes; 0 (the default): no limit. The site's
    // cap on its uplink (the upload and the mirror alike).
    virtual void setLimiteEnvio(qint64 bytesPorSegundo) = 0;

    // How much of the piece's end a resumed put compares with the local file.
    static constexpr qint64 TrechoConferido = 64 * 1024;

protected:
    ServidorRemoto() = default;
    // The transfer itself: the local file's bytes from `inicio` on to `nomeRemoto` in the
    // current folder. With `inicio` 0 a file of that name is replaced; otherwise the remote
    // file's first `inicio` bytes stay and the rest is written after them. Progress is
    // reported as positions in the whole file. Raises as envia.
    virtual void poe(const QString& arquivoLocal, const QString& nomeRemoto, qint64 inicio) = 0;
    // The names of the current folder, hidden ones included (as far as the server lists
    // them). Raises when it cannot be asked.
    virtual QStringList lista() = 0;
    // Up to `tamanho` bytes of the file `nome` of the current folder from `inicio` on
    // (fewer when it ends before). Raises when they cannot be read.
    virtual QByteArray leTrecho(const QString& nome, qint64 inicio, qint64 tamanho) = 0;
    // The server and account, as the record of resumed puts names them
    // ("sftp://user@host:22").
    virtual QString identificacao() const = 0;
    // The last call failed because the client gave up waiting for the server.
    virtual bool semResposta() const { return false; }
    // After a failed put: deletes the piece `temporario` of the current folder when the
    // session still lives. Never raises.
    virtual void descartaParcial(const QString& temporario);
    // For the implementations: hands one report to the callback as setProgresso asked.
    void informaProgresso(qint64 enviados, qint64 total) const;

private:
    // For a resumed put of the local file whose MD5 is `hash`: where it goes on from
    // (0: from the first byte); writes the record.
    qint64 preparaRetomada(const QFileInfo& arquivoLocal, const QString& nomeRemoto,
                           const QString& temporario, const QString& pasta, const QByteArray& hash);
    // The piece's size when it may be gone on from, else 0.
    qint64 pedacoConfere(const QString& arquivoLocal, const QString& temporario,
                         qint64 tamanhoLocal);
    void removeSobras(const QString& temporario, const QString& pasta);
    // The MD5 of the local file; computed once per session for one size and time.
    QByteArray md5(const QString& arquivoLocal, qint64 tamanho, qint64 modificadoEmMs);

    Progresso progresso_;
    QObject* destino_ = nullptr;
    QString retomada_;
    std::chrono::seconds prazoSemProgresso_{0};
    struct HashConhecido {
        QString arquivo;
        qint64 tamanho = -1;
        qint64 modificadoEmMs = 0;
        QByteArray md5;
    } hashConhecido_;
    std::atomic<qint64> inicio_{0};
    mutable std::atomic<qint64> alcance_{0};
    // Steady-clock time of the last sign of progress, in ms.
    mutable std::atomic<qint64> ultimoSinal_{0};
    std::atomic<bool> semRespostaNoEnvio_{false};
};

// The name a put uses until the whole file is on the server: "." + name + ".enviando"
// ("A.zip" goes as ".A.zip.enviando"). Hidden to listings and never the name of an
// archive (which starts with the system's key and ends in ".zip"); a mirrored file would
// need a name of that very shape to meet it.
QString NomeTemporarioEnvio(const QString& nomeRemoto);
// The final name whose temporary name `nome` is (".A.zip.enviando" gives "A.zip"); empty
// when `nome` is not of that shape.
QString NomeFinalDoTemporario(const QString& nome);

// The session for kind `tipo` (as TIPO_ENVIO_FTP: 0 FTP, anything else SFTP) and group
// `perfil`, set up from `config`; SFTP host keys are checked against the known_hosts file
// `arquivoChavesServidores`. A port text that is not a number raises here, before any
// connection.
std::unique_ptr<ServidorRemoto> CriaServidorRemoto(int tipo, int perfil, const ConfigFtp& config,
                                                   const QString& arquivoChavesServidores);

// TestaConexaoFtp: kind 0 connects to the backup server by FTP (group banco), kind 1 to
// the mirror server by SFTP (group arquivos); any other kind answers false at once.
// `recarrega` reloads the transfer settings into `config` first. A port text that is not
// a number raises.
bool TestaConexaoFtp(int tipo, const std::function<void()>& recarrega, const ConfigFtp& config,
                     const QString& arquivoChavesServidores);

} // namespace backupov
