#pragma once

// The application-server client object TfrmGetFile: the process-wide values of the call
// protocol (server address, client identifier, login token, logged-in user), every
// server call the agent makes, the start-up handshake and the keep-alive.
//
// One instance per process, created by the main controller before anything here runs
// and kept until exit; used on the main thread only. Its calls never raise to their
// callers (an empty reply becomes false, 0 or empty text), with one exception:
// CaminhoRepositorio's silent abort (AbortoSilencioso).

#include "appserver/Protocol.h"
#include "appserver/UpdaterScreens.h"
#include "common/Notices.h"
#include "common/SilentAbort.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "platform/HttpGet.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace backupov {

struct AgentSettings;
class TfrmGetFile;

// The keep-alive thread: every interval it hands the ping step to the main thread and
// waits for it; when the step asks for a new login it hands the reconnect step over
// too. Between two pings it sleeps the whole interval (an agent at rest must not wake up
// for nothing); para() ends the sleep at once.
class ThreadPing : public QThread {
    Q_OBJECT
public:
    ThreadPing(TfrmGetFile& cliente, std::chrono::milliseconds intervalo);

    // Asks the thread to end and wakes it from its sleep.
    void para();

    // The last ping asked for a new login.
    bool FReconecta = false;

protected:
    void run() override;

private:
    TfrmGetFile& cliente_;
    std::chrono::milliseconds intervalo_;
    std::mutex mutex_;
    std::condition_variable acorda_;
};

// What a worker thread needs to make the "GetFile" requests of one file by itself, copied
// from the client when a download starts: the server address, the client identifier (the
// request user), the salt of the request passwords, the time-outs and the server path.
struct PedidosGetFile {
    QString ip;
    int porta = 0;
    QString usuario;
    QString sal;
    TemposLimite tempos;
    QString caminhoServidor;

    // "GetFile" bloco/E(path).
    QString url(int bloco) const;
    // The request's authentication with the password stamped `carimbo`. Never log it.
    OpcoesGet autenticacao(const QDateTime& carimbo) const;
};

class TfrmGetFile : public QObject {
    Q_OBJECT
public:
    // The host identity (computer name, disk and volume serials); asked for each time a
    // client identifier is built.
    using FonteIdentidade = std::function<IdentidadeHost()>;

    // settings: the salt and the clock user of the request passwords. avisos: where
    // messages go; telas: the updater's screens the handshake shows. Fpath_server: the
    // main controller's cache of the repository folder, which must outlive this object.
    TfrmGetFile(const AgentSettings& settings, Avisos& avisos, TelasAtualizador& telas,
                FonteIdentidade identidade, QString& Fpath_server, QObject* parent = nullptr);
    // Stops the ping threads (waits for them).
    ~TfrmGetFile() override;

    TfrmGetFile(const TfrmGetFile&) = delete;
    TfrmGetFile& operator=(const TfrmGetFile&) = delete;

    // ---- Process-wide values ------------------------------------------------------------

    // The server address from path.ini: IP, PORTA (0, i.e. missing: 9082) and TCP (the
    // updater port; 0: 512).
    void setServidor(const PathIni& servidor);
    const QString& ip() const { return ip_; }
    int porta() const { return porta_; }
    int portaAtualizador() const { return portaAtualizador_; }

    // The client identifier built by the last Inicializar (or by montaIdentificador()).
    const QString& identificadorCliente() const { return identificadorCliente_; }
    // Builds the client identifier from the host identity and stores it.
    void montaIdentificador();
    // A login token is held (the token itself is never handed out).
    bool temToken() const { return temToken_.load(); }
    // The user of the last successful LogarUsuario; empty before.
    const QString& usuarioLogado() const { return usuarioLogado_; }

    // ---- Fields of the handshake --------------------------------------------------------

    // Flags and database location of the last login: character 1 "S" = update the
    // database now, character 2 "S" = automatic updating on, then the location.
    const QString& InfoConexao() const { return InfoConexao_; }
    // Changed by the updater wizard when the operator switches automatic updating.
    bool AtualizacaoAutomatica() const { return AtualizacaoAutomatica_; }
    void setAtualizacaoAutomatica(bool ligada) { AtualizacaoAutomatica_ = ligada; }
    // Set by the updater wizard to make the handshake run its loop again.
    bool RefazProcesso() const { return RefazProcesso_; }
    void setRefazProcesso(bool refaz) { RefazProcesso_ = refaz; }
    // Configuration database version "major.minor", "0.0" without the columns.
    const QString& VersaoBD() const { return VersaoBD_; }

    // The self-update check (run by the handshake when automatic updating is on); false
    // when the agent is ending to be replaced. Until it exists: no update.
    std::function<bool()> atualizaExecutavel = [] { return true; };

    // ---- Protocol layer -----------------------------------------------------------------

    // The request URL on this client's server.
    QString MontaUrl(const QString& metodo, const QString& argumentos) const;
    static QString EncoderBase64(const QString& texto) { return backupov::EncoderBase64(texto); }
    static QString DecoderBase64(const QString& texto) { return backupov::DecoderBase64(texto); }
    // The request password with this client's salt. Never log or show it.
    QString HashSenha(const QString& usuario, const QDateTime& t) const;
    // The synchronised clock (one "ultimoAcesso" request).
    QDateTime Get_Now();
    // One authenticated GET through runPumping; the body, or empty text on any failure.
    QString getUrl(const QString& url, const QString& usuario, const QString& senha);
    static QString HexToStr(const QString& hex) { return backupov::HexToStr(hex); }
    static QString CampoSeparado(const QString& texto, QChar separador, int n) {
        return backupov::CampoSeparado(texto, separador, n);
    }

    // The time-outs of every request (platform/HttpGet.h documents the defaults).
    void setTemposLimite(const TemposLimite& tempos) { tempos_ = tempos; }
    const TemposLimite& temposLimite() const { return tempos_; }

    // ---- Server calls -------------------------------------------------------------------

    // "Login": stores the token and InfoConexao; true when a token is held.
    bool LoginServidor();
    // "LoginConectadoBD" with the token, the program version and VersaoBD.
    bool RegistraConexaoBD();
    // "LoginUsuario"; on true the user is stored as the logged-in user.
    bool LogarUsuario(const QString& usuario);
    // "Ping": the boolean answer upper-cased ("TRUE", "FALSE"), empty when none.
    QString Ping();
    // "SistemaAtualizandoBanco" "36"/E("?"): the machine updating the database, still
    // hex-encoded; empty when none.
    QString VerificaAtualizacaoBD();
    // "SistemaAtualizandoBanco" "36"/E(maquina) (a computer name registers it, "."
    // clears the mark): the string answer, trimmed, not decoded.
    QString SistemaAtualizandoBanco(const QString& maquina);
    // "ClienteAtualizouBanco" "36"/E(versao); the answer is not looked at.
    void ClienteAtualizouBanco(const QString& versao);
    // "SetStatusAtualizacaoAutomatica" "36"/"S" (on) or "N" (frozen): the boolean answer.
    bool HabitilarAtualizacaoAutomatica(bool ligada);
    // The repository folder: the cache when not blank, else up to 10 "CaminhoRepositorio"
    // attempts (each result stored in the cache). Throws AbortoSilencioso when none
    // brought a folder.
    QString CaminhoRepositorio();
    // "getCodigoEntidade": the entity code, 0 when not a whole number or on any failure.
    int GetCodigoEntidadeServidor();
    // "PropertsFile" E(path): the string answer (LePropertsFile reads it); empty when the
    // file does not exist on the server.
    QString PropertsFile(const QString& caminhoServidor);
    // "Md5Arquivo" E(path): the string answer.
    QString Md5Arquivo(const QString& caminhoServidor);
    // "GetFile" bloco/E(path): the block's bytes still hex-encoded; empty past the end.
    // Block 1 is stamped with the synchronised clock, the others with the local clock.
    QString GetFile(int bloco, const QString& caminhoServidor);
    // The "GetFile" requests of a file, for a worker that makes them by itself (a
    // download that fetches ahead of its writing, over one connection kept open). Block 1
    // is to be stamped with Get_Now(), the others with the local clock at their request.
    PedidosGetFile pedidosGetFile(const QString& caminhoServidor) const;
    // "EchoString" E(texto): the echoed text, empty on any failure.
    QString EchoString(const QString& texto);
    // A test script "Scripts\S36\Em_teste.sql" exists on the server.
    bool VersaoEmTeste();
    static int BancoSistema() { return CodigoSistema; }
    // The computer's network name, at most 15 characters.
    QString Nome_Computador();

    // ---- Handshake ----------------------------------------------------------------------

    // The start-up handshake with the closed configuration connection (its user and
    // password set): login, updates, opening the connection, registration. True: go on
    // starting; false: stop.
    bool Inicializar(db::FbConnection& conexao);
    // The configuration database is behind the server's version (open connection only);
    // refreshes VersaoBD.
    bool BancoDesatualizado(db::FbConnection& conexao);
    // Runs the updater wizard (or the "being updated elsewhere" screen); true when it
    // completed an update, which is then reported to the server.
    bool ExecutaAtualizadorBD(db::FbConnection& conexao);

    // A plain message box with the message only (title, kind and extra are not shown).
    void ShowMsg(const QString& titulo, const QString& mensagem,
                 Avisos::Icone tipo = Avisos::Icone::Nenhum, const QString& extra = {});
    // The updater wizard's connection-file screen with the message.
    void ShowMsgINI(const QString& mensagem);

    // The pause between pings (20 s); for tests. Applies to ping threads started later.
    void setIntervaloPing(std::chrono::milliseconds intervalo) { intervaloPing_ = intervalo; }
    // Ping threads started so far (one per Inicializar).
    int threadsPing() const { return static_cast<int>(threads_.size()); }

Q_SIGNALS:
    // Asks the application to end (the updater did not complete a required update, or
    // the self-update is taking over).
    void pedeEncerramento();

private:
    friend class ThreadPing;
    enum class Carimbo { Local, Sincronizado };

    // One call: URL, stamp, password, GET; the raw body.
    QString chamada(const QString& metodo, const QString& argumentos, Carimbo carimbo);
    // Ping step (main thread): true when a new login is needed.
    bool passoPing();
    // Reconnect step (main thread): arms the one-shot timer.
    void armaReconexao();
    // The timer's new login.
    void reconecta();
    // Reads VERSAO_BANCO and VERSAO_BANCO_CORRECAO into VersaoBD; the two numbers.
    std::pair<int, int> leVersaoBanco(db::FbConnection& conexao);
    bool inicializar(db::FbConnection& conexao);
    void iniciaThreadPing();
    const IdentidadeHost& identidade();
    void defineToken(const QString& token);

    QString sal_;
    QString usuarioRelogio_;
    Avisos& avisos_;
    TelasAtualizador& telas_;
    FonteIdentidade fonteIdentidade_;
    QString& Fpath_server_;

    QString ip_;
    int porta_ = 9082;
    int portaAtualizador_ = 512;
    std::optional<IdentidadeHost> identidade_;
    QString identificadorCliente_;
    QString token_;
    std::atomic<bool> temToken_{false};
    QString usuarioLogado_;

    QString InfoConexao_;
    bool AtualizacaoAutomatica_ = false;
    bool RefazProcesso_ = false;
    // The last ExecutaAtualizadorBD did not complete an update and the start goes on with
    // the database as it is (TelasAtualizador::segueSemAtualizacao): the handshake does not
    // end the agent for it, and does not try again before the next check.
    bool segueSemAtualizacao_ = false;
    QString VersaoBD_;

    TemposLimite tempos_;
    std::chrono::milliseconds intervaloPing_{20000};
    std::vector<ThreadPing*> threads_;
    std::atomic<bool> encerrando_{false};
    QTimer Timer_;
    bool reconectando_ = false;
};

} // namespace backupov
