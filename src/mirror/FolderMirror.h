#pragma once

// The folder mirror's transfers: the main controller's three handlers of the directory
// monitor's events, the transfer of one change to the mirror server by FTP or SFTP (a
// transfer-server session of group arquivos, transfer/RemoteServer.h), the checks whether
// a file is on the server, the queue table ARQUIVOS of the configuration database for
// changes that could not be sent, and the drain that retries the queue (called by the
// heartbeat tick). Everything runs on the main thread; network and database
// calls go through runPumping.
//
// One session. The transfers share one session with the mirror server: opened by the first
// change, kept while changes keep coming, closed after [Transferencia]
// EspelhoSessaoOciosaS seconds without one, and opened again by the next. A session made
// from settings that have changed since (another server, port, account or base folder) is
// closed and a new one opened; one the server closed meanwhile is opened again. A transfer
// that found its session dead on the way is tried once more on a new one. The session
// remembers the folder it stands in, so the files of one folder go one after the other
// without a walk from the base for each.
//
// Outside the upload window ([Transferencia] JanelaEnvio) nothing is sent: the handlers
// queue their changes and the drain waits for the window to open.
//
// Remote layout: base folder (group arquivos' caminho) / entity (ENTIDADEFTP) / the
// file's folders below the monitored folder / the file's name. The remote path is built
// only from the part of the local path below the monitored folder (the monitor's
// Diretorio), level by level: a path outside that folder, or with a level "." or ".." or
// one holding "\" (a separator to some servers), is never sent (CaminhoNoEspelho, each
// level by NivelRemotoValido, transfer/RemoteFolders.h).
//
// Queue rows. Each row is a local path and a letter (LetraAcao). A change is queued only
// when the newest row of that path does not already hold the same letter: a file changed
// three times while the server is away gives one row, and a removal queued after a send
// (or a send after a removal) is kept as its own row, in order, so no change is lost and
// none is replayed out of order. Paths and letters reach SQL only as bound parameters.

#include "common/Notices.h"
#include "common/RunState.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "transfer/TransferSettings.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace backupov {

struct AgentSettings;
class TMonitorDir;
class ServidorRemoto;
struct ResultadoConexao;

// Mirror action codes: 0 send the file (overwriting), 1 and 2 mark it removed on the
// server (rename to name + "(removido)"), 3 delete it on the server.
// LetraAcao: 0 "I", 1 "D", 2 "A", 3 "D" (so a queued 3 comes back as 1), others "".
QString LetraAcao(int codigo);
// CodigoAcao: "I" 0, "D" 1, "A" 2, "R" 3; any other letter -1 (a row that can never be
// carried out).
int CodigoAcao(const QString& letra);

// Where a local file goes below the entity's folder on the server.
struct CaminhoRemoto {
    QStringList pastas; // the folders below the monitored folder, in order
    QString nome;       // the file's name
};
// The remote place of `arquivo` below `pastaMonitorada`; nothing when the monitored
// folder is empty, the path is not below it (exact, case-sensitive prefix), or a level is
// empty, ".", ".." or holds "\".
std::optional<CaminhoRemoto> CaminhoNoEspelho(const QString& pastaMonitorada,
                                              const QString& arquivo);
// An entity can name one remote folder: not empty nor only blanks, not "." or "..", no
// "/", "\" or control character (NivelRemotoValido).
bool EntidadeValida(const QString& entidade);

// What the mirror reaches of the main controller.
struct ContextoEspelho {
    const AgentSettings& settings; // known_hosts of the SFTP host keys
    Avisos& avisos;                // balloons (Mens_Balao_Nova)
    db::FbConnection& conexao;     // the configuration database (Conexao): table ARQUIVOS
    // Qry_Principal: ENTIDADEFTP and TIPO_ENVIO_FTP, read at every transfer.
    RegistroConfiguracao& registro;
    // The transfer settings (group arquivos) as the last GetConfigFTP read them, and the
    // reload that every transfer runs first (empty: no reload; when it fails, the error is
    // logged and the transfer goes on with the settings read before).
    const ConfigFtp& config;
    std::function<void()> GetConfigFTP{};
    // While BackupEmAndamento is set (a backup uses the network) the handlers only queue.
    const EstadoExecucao& estado;
    // Monitorbkp: its folder is the monitored folder; switching it off aborts transfers.
    TMonitorDir& Monitorbkp;
};

// How a transfer ended.
enum class DesfechoEnvio {
    Feito,        // carried out, or no longer needed (removal of a file the server lacks)
    Inalcancavel, // the server could not be reached (or the entity is unusable): queued
    Recusado,     // the server refused, the local file failed, or it was aborted: queued
    Invalido,     // the path can never be sent (outside the monitored folder)
};

// What one drain did.
struct ResumoDrenagem {
    int enviados = 0;          // rows carried out and deleted
    int descartados = 0;       // rows deleted as no longer needed or never possible
    int mantidos = 0;          // rows left for a later drain
    bool interrompida = false; // ended early: server unreachable, or an error (logged)
};

class EspelhoArquivos : public QObject {
public:
    explicit EspelhoArquivos(ContextoEspelho contexto, QObject* parent = nullptr);
    ~EspelhoArquivos() override;

    // Binds the three handlers to Monitorbkp's events (insert, edit, delete).
    void conectaMonitor();

    // The monitor's handlers. `Valid` ends true when the change was sent or queued because
    // the server is away or the upload window is closed, false when it was refused, when its
    // path can never be sent, or a backup is running (the monitor then raises it again at
    // its next pass; so its saved state never says a file was sent that was not).
    void MonitorbkpInsertArquivo(TMonitorDir* Sender, const QString& Arquivo, bool& Valid);
    void MonitorbkpEditArquivo(TMonitorDir* Sender, const QString& Arquivo, bool& Valid);
    void MonitorbkpDeleteArquivo(TMonitorDir* Sender, const QString& Arquivo, bool& Valid);

    // One change (`codigo` as LetraAcao) by kind `tipo` (0 FTP, else SFTP): true when it
    // was carried out, when the server could not be reached (the change is then queued) or
    // when a removal was not needed; false when it was refused (then it is queued). A path
    // that can never be sent is logged once and never queued: false for a send (it is not
    // on the server), true for a removal (nothing to remove). A port text that is not a
    // number raises.
    bool EnviaPendente(const QString& arquivo, int codigo, int tipo);
    bool EnviaPendenteFtp(const QString& arquivo, int codigo);
    bool EnviaPendenteSFTP(const QString& arquivo, int codigo);

    // Whether the file is on the mirror server (exact name). ExisteNoFtp raises when it
    // cannot connect; ExisteNoSFTP answers false then.
    bool ExisteNoFtp(const QString& arquivo);
    bool ExisteNoSFTP(const QString& arquivo);

    // The drain, for the heartbeat tick: every queue row, oldest first. A row is deleted
    // only when its change was carried out, or can no longer be (local file of a send gone,
    // removal of a file the server lacks, a path or letter that can never be carried out,
    // which is logged); a row whose server could not be reached stays, and the drain ends
    // there (the rest waits for the next tick rather than for one time-out per row). Does
    // nothing while the monitor is switched off (its transfers would be aborted), outside
    // the upload window, or while a drain or another transfer of the mirror runs. Never raises:
    // errors are logged and end the drain.
    ResumoDrenagem DrenaArquivosPendentes();

    // Progress of the mirror's FTP and SFTP transfers, on the main thread: a transfer under
    // way stops when the monitor has been switched off.
    void IdFTPAtualizaWork();
    void iphSFTP1Transfer();

    // Tests: the rows of the queue as "letter|path", oldest first.
    QStringList filaAtual();

    // A session with the mirror server is open (kept for the next change).
    bool sessaoAberta() const;
    // Closes the session now, when no transfer uses it (the idle time's end does the same).
    void fechaSessao();

private:
    struct Transferencia;
    struct Sessao;
    struct UsoSessao;

    DesfechoEnvio envia(const QString& arquivo, int codigo, int tipo, bool enfileiraFalha);
    DesfechoEnvio enviaAoServidor(const QString& arquivo, int codigo, const CaminhoRemoto& rel,
                                  const QString& entidade, int tipo, bool enfileiraFalha);
    // Whether the file is on the server; nothing when that cannot be told (no connection),
    // or, with `propagaErros`, the failure raised.
    std::optional<bool> existeNoServidor(const QString& arquivo, int tipo,
                                         bool propagaErros = false);
    // GetConfigFTP; when it fails, the error is logged and the settings stay as they were.
    void recarregaConfiguracao();
    // A session with the mirror server by kind `tipo`, from the settings read last; its
    // transfers' progress runs the check of the monitor on this thread.
    std::unique_ptr<ServidorRemoto> criaServidor(int tipo);
    // The shared session for kind `tipo`, connected: the open one when it was made from
    // the settings read last and still lives, else a new one. Nothing when it cannot
    // connect (`conexao` tells why).
    Sessao* sessao(int tipo, ResultadoConexao& conexao);
    // Inside the upload window now.
    bool janelaAberta() const;
    int tipoEnvio() const;
    QString entidade() const;
    void handler(const QString& arquivo, bool& Valid, int codigoFila,
                 const std::function<bool(int tipo)>& envio);

    void enfileira(const QString& arquivo, const QString& letra);
    void apagaSuperadas(const QString& arquivo);
    void apagaLinha(qint64 id);
    void apagaLinhasIguais(const QString& arquivo, const QString& letra);
    void cancelaTransferencias();

    // The server lacks the group's base folder (`base`): told once, the change queued.
    void avisaBaseAusente(const QString& base);

    ContextoEspelho c_;
    QSet<QString> recusadosAvisados_; // paths that can never be sent, already logged
    // The base folder the server lacked at the last try (told once). Until a transfer
    // reaches it again, a change is queued without a connection of its own and the drain
    // looks once per heartbeat.
    QString baseAusente_;
    std::vector<Transferencia*> ativas_;
    Flag drenando_;
    std::unique_ptr<Sessao> sessao_;
    // A transfer uses the session (one thread at a time may): a change raised meanwhile
    // from an event of its pumped wait is queued, a drain then waits for the next tick.
    Flag sessaoEmUso_;
    QTimer ociosa_; // the session's idle time
    // The queue was empty when last looked at, and this object queued nothing since (the
    // agent alone writes it): a sent file has no older rows to delete.
    bool filaVazia_ = false;
};

} // namespace backupov
