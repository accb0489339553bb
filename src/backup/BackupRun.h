#pragma once

// One backup run of one database: the connection check and version query, the backup
// (services API on the server, or the external tool gbak for the Firebird 3 system), the
// test restore, the packing, the hand-over to the upload, the clean-up and the run log.
//
// Who may reach what a run leaves:
//  - The backup folder ("BKP" beside the database) is where the Firebird server writes the
//    backup and the test restore, and it runs as its own account (on a Linux site,
//    "firebird"). A run that has to create the folder makes it the database file's: the
//    database file's owner and group, mode 2770 (setgid, so what the server and the agent
//    put in it keeps that group), nothing for others. It opens the folder to no one who
//    cannot already reach the database file. An agent that may not give a folder away
//    (not root) keeps it as its own with the database file's group (platform::
//    createFolderFor). A folder that already exists is used as it is.
//  - What the agent writes itself (the archives, also while they are written; the copy of
//    a database whose backup does not restore; the restore's error log; the run log) is
//    the agent's alone: mode 0600, whatever the umask.

#include "backup/CentralConnection.h"
#include "backup/DatabaseInfo.h"
#include "common/Notices.h"
#include "common/RunProgress.h"
#include "common/RunState.h"
#include "common/TrayFace.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

namespace backupov {

struct AgentSettings;

// What one run may reach of the agent: the main controller's connection, record and
// run state, and the pieces of the other subsystems.
struct ContextoBackup {
    const AgentSettings& settings;
    // The operator: balloons; the tray's hint, animation and "Mostrar Andamento"; the
    // run's window with its log and upload strip.
    Avisos& avisos;
    FaceBandeja& bandeja;
    AndamentoExecucao& andamento;
    db::FbConnection& conexao;      // the configuration database (Conexao)
    RegistroConfiguracao& registro; // Qry_Principal
    // ConexaoMySql: the run takes it from its start to its end (see Inicial_Bkp).
    ConexaoCentral& central;
    // The run sets BackupEmAndamento from the backup's start to its end and clears
    // FalhaEnvio at that start; it reads AndamentoOculto; it sets DataReferencia.
    EstadoExecucao& estado;

    // ConectaBanco, when the configuration database is not connected.
    std::function<void()> ConectaBanco{};
    // The repository folder (where "PADRAO/FB3" holds the Firebird 3 client library);
    // may throw when the application server cannot give it.
    std::function<QString()> CaminhoRepositorio{};
    // The reference date and entity rename on the run's use of the central connection;
    // writes its errors through the log function and returns the reference date. Empty:
    // today's date.
    std::function<QDateTime(UsoCentral& central, const std::function<void(const QString&)>& log)>
        referenciaEntidade{};
    // The public address text for the proxy host and port. Empty: not asked.
    std::function<QString(const QString& proxy, int porta)> ipExterno{};
    // The upload and report of an archive (called only when ENVIARVIAFTP = 1): the run's
    // use of the central connection (for the report), the record, the system code, the
    // local archive, the remote file name, the initial status ("0" or "1") and the run
    // log. Returns true when the archive arrived. Empty: nothing is sent.
    std::function<bool(UsoCentral& central, Tdatabaseinfo& info, int codigoSistema,
                       const QString& arquivo, const QString& destino, const QString& status,
                       const std::function<void(const QString&)>& log)>
        enviaBackup{};
    // The tray hint of a connected agent, shown at the end of a run.
    QString dicaConectado{};
};

// How a run ended.
struct ResultadoBackup {
    bool alcancado = false;  // the database answered the connection check
    bool restaurado = false; // the backup was made and its test restore succeeded
    bool corrompido = false; // the corrupt-backup branch ran (raw copy packed)
    QString arquivo;         // the archive this run made (may have been removed after sending)
    bool arquivoCriado = false;
    qint64 tamanho = -1;       // the archive's size when it was made; -1 when none was
    bool tentouEnviar = false; // the archive was handed to the upload (ENVIARVIAFTP = 1)
    bool enviado = false;      // the upload reported the archive arrived
    QString erroEnvio;         // why it did not, as the upload told it (may be empty)
    QString destino;           // the remote file name it was sent under
    bool reportado = false;    // its envio_autom row was written
    // Its row could not be kept anywhere (neither the central database nor the outbox file
    // took it) before the process ended: a one-off command said so at its end.
    bool relatorioPerdido = false;
    // The daily run's upload was not tried: outside the upload window, with
    // JanelaValeParaBackupDiario = 1 (the archive waits in the queue for the window).
    bool envioAdiado = false;
    bool erro = false;         // the run stopped at an unexpected error
    bool interrompido = false; // the agent's stop ended the run (erro is set too)
    // Why the backup or its test restore could not run when the cause was not the
    // database's content (a disk without room, a lost server, a folder not writable); the
    // corrupt-backup branch did not run. Empty otherwise.
    QString falha;

    // A verified archive: a good backup, restored and packed.
    bool verificado() const { return restaurado && arquivoCriado; }
};

// True when the error of a backup or a test restore (with the tool's output) names a cause
// outside the backup's content: input/output, a disk without room, the connection to the
// server, a permission, a tool that did not start. Any other failure is the content's.
bool FalhaForaDoConteudo(const QString& erro);

// The free room a run needs in the backup folder before it starts, for a database file of
// `tamanhoBanco` bytes: the backup file, the test restore and the archive lie there side
// by side (the archive is packed while the restore is written, and the backup goes only
// after both). Each is bounded by the database file: the backup holds the rows and the
// definitions alone (no index pages, no free space, no old record versions), so it is at
// most the database's size; the restore rebuilds the same rows and indexes compactly, so
// it is about the database's size; the archive is at most the backup (deflate stores what
// it cannot shrink, at a few bytes per block). So three times the database, plus 1 MiB
// for the zip's headers and the run's small files (the restore's log). The backup folder
// lies beside the database, on its disk as a rule: a run must not fill the disk the live
// database grows on, so the bound is taken whole rather than a typical ratio.
qint64 EspacoNecessarioBackup(qint64 tamanhoBanco);

// The run log file's name for a system.
QString NomeLogExecucao(const QString& nameSystem);

// The earlier run logs kept beside a system's current one (log_X.txt.1 the newest): two
// months of daily runs, or weeks when remote requests and operators add runs, which is
// what a support technician looks back over when a site reports a problem.
inline constexpr int LogsExecucaoAntigos = 60;

class BackupBanco {
public:
    explicit BackupBanco(ContextoBackup contexto);

    // Inicial_Bkp: backs up the database `aBANCO` of the system `aSISTEMA`, whose files
    // are named after `aBANCO_NOME`; `codigoSistema` chooses the version query. The run
    // log is saved as NomeLogExecucao(nameSystem) in the program folder at the end. The
    // busy flag is set while it runs and always clear when it returns.
    //
    // The central connection (ConexaoMySql) belongs to the run from its start to its end:
    // a request poll or an outbox retry that ticks in one of the run's waits finds it in
    // use and skips, so nothing else uses it and no backup starts inside this one from the
    // poll. A run that itself starts inside such a wait (the daily run from a schedule
    // tick that came during a retry) does not get it, and goes on as when the central
    // database cannot be reached: the local reference date, its report's row kept in the
    // outbox for the next retry.
    ResultadoBackup Inicial_Bkp(const QString& aBANCO_NOME, const QString& aSISTEMA,
                                const QString& aBANCO, int codigoSistema);

    // The run log of the last run, line by line.
    const QStringList& log() const { return log_; }

private:
    struct Execucao;

    void linha(const QString& texto);
    void linhas(int vazias);
    bool verificaConexao(Tdatabaseinfo& info, int codigoSistema);
    void executaBackup(Execucao& e);
    void removeSobras(Execucao& e);
    // False (the run refused, the cause logged and told) when the backup folder lacks the
    // room EspacoNecessarioBackup asks for.
    bool verificaEspaco(Execucao& e);
    void escolheNomeLivre(Execucao& e);
    void backupPorFerramenta(Execucao& e);
    void backupPorServico(Execucao& e);
    void verificaECompacta(Execucao& e);
    bool restauraPorFerramenta(Execucao& e, QString& erro);
    bool restauraPorServico(Execucao& e, QString& erro);
    void ramoCorrompido(Execucao& e, const QString& erro);
    void falhaForaDoConteudo(Execucao& e, const QString& erro, bool noBackup, bool compactou);
    // False when the database could not be copied (the run log says why).
    bool copiaBancoOriginal(Execucao& e);
    void semCopiaBruta(Execucao& e, const QString& logRestauracao, const QString& copia);
    bool compacta(const QString& arquivoZip, const QString& arquivo);
    // The archive packed under `temporario` takes its name `arquivoZip`; false (the
    // temporary file removed, the run log says so) when it cannot.
    bool daNomeAoPacote(const QString& temporario, const QString& arquivoZip);
    // True when the archive was handed to the upload.
    bool envia(Execucao& e, const QString& arquivo, const QString& destino, const QString& status);
    void limpaArquivo(Execucao& e, const QString& zip, bool tentouEnviar);
    // A verified archive that did not arrive joins the re-upload queue (UploadQueue.h).
    void enfileiraEnvio(Execucao& e);
    void salvaLog(const QString& nameSystem);
    QString ferramentaGbak();
    template <class F> void comSaidaNoLog(F&& trabalho);

    ContextoBackup c_;
    QStringList log_;
};

} // namespace backupov
