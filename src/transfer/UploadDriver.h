#pragma once

// The upload driver of a backup run: sends one archive to the backup server by FTP or
// SFTP (a transfer-server session, RemoteServer.h, group banco) into base / year / month /
// system / entity /, with the progress shown through the operator interface and every
// failure told in the run log, a balloon and the program log.

#include "common/Notices.h"
#include "common/RunProgress.h"
#include "common/RunState.h"
#include "transfer/TransferSettings.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace backupov {

struct AgentSettings;
class ServidorRemoto;

// The record of the puts a later attempt may resume (EnviosRetomaveis), in the program
// folder.
inline constexpr const char* ArquivoEnviosRetomaveis = "envios_retomaveis.json";

// Kind of transfer: TIPO_ENVIO_FTP, 0 FTP, anything else SFTP.
enum class TtypeFtp { TFftp = 0, TFsftp = 1 };

class TFrm_Progress {
public:
    struct Contexto {
        const AgentSettings& settings;
        // Balloons of a failed upload; the upload strip of the run's progress.
        Avisos& avisos;
        AndamentoExecucao& andamento;
        // The transfer settings as the last GetConfigFTP read them, and the reload.
        const ConfigFtp& config;
        std::function<void()> GetConfigFTP{};
        // FtpUpload clears BackupEmAndamento on its way out and sets FalhaEnvio; the
        // dated folder is that of DataReferencia.
        EstadoExecucao& estado;
        // A line of the run log (Mmo_Backup).
        std::function<void(const QString&)> memo{};
        // The pause after an FTP connect (11 of them).
        std::chrono::milliseconds pausaConexao{500};
    };

    explicit TFrm_Progress(Contexto contexto);
    ~TFrm_Progress();
    TFrm_Progress(const TFrm_Progress&) = delete;
    TFrm_Progress& operator=(const TFrm_Progress&) = delete;

    // Sends `Arq` under the name `DESTINO` into the dated folder of `SISTEMA` and
    // `ENTIDADE`; true when it reached the server. A transfer cut after it moved bytes is
    // taken up at once on a new session, from the piece the server holds, again while each
    // try gets further (one program-log line each); a refusal, a try that got nowhere, a
    // server that stopped answering ([Transferencia] PrazoSemProgressoS without progress)
    // or the agent's stop fail the upload. A later upload of the same archive goes on from
    // the piece too (ServidorRemoto::setRetomada). Clears BackupEmAndamento on its way
    // out; sets FalhaEnvio (and answers false) when no connection could be made or the
    // server ended the session before anything was sent. A system, entity or remote name
    // that NomeRecusado refuses fails the upload before any connection (run log line,
    // balloon and program log, as a failed transfer). Settings that cannot be reloaded
    // leave those read before; when none was ever read (the central database did not
    // answer on a fresh site) the upload fails as a connection that could not be made,
    // with that cause. A port text that is not a number raises out of it before any
    // connection.
    bool FtpUpload(const QString& SISTEMA, const QString& ENTIDADE, const QString& DESTINO,
                   const QString& Arq, int aTypeFtp);
    // Why the last upload failed (the connection's, the transfer's or the names' error);
    // empty after one that arrived.
    const QString& erro() const { return erro_; }

    QString FSISTEMA, FENTIDADE, FDESTINO, FArq;

private:
    bool envia(int tipo);
    // After a failed try of the transfer: when the session was cut after the put moved
    // further than `alcance`, one program-log line, a new session, and true (the next try
    // goes on from the piece the server holds); `alcance` becomes the position reached.
    // False for everything else: a refusal, a server that stopped answering, a try that
    // got nowhere, the agent's stop, a new session that could not be made (its error then
    // in `erroConexao`).
    bool reconecta(const std::exception& falha, qint64& alcance, QString& erroConexao);
    void falhaEnvio(const QString& erro);
    void progresso(qint64 enviados, qint64 total);

    Contexto c_;
    // Receives the transfer's progress on this thread; queued calls die with it.
    QObject contexto_;
    // The session of the last upload, kept until the next one or the end of the window.
    std::unique_ptr<ServidorRemoto> servidor_;
    qint64 maximo_ = 0;
    bool tamanhoInformado_ = false; // the transfer told the file's size as it started
    bool ftp_ = false;              // the upload under way is by FTP
    QString erro_;
};

// Why the names of an upload cannot make its remote path, for the operator; empty when
// the system, the entity and the remote file name are each one remote level
// (NivelRemotoValido, RemoteFolders.h).
QString NomeRecusado(const QString& sistema, const QString& entidade, const QString& arquivo);

// An upload that failed after connecting: the balloon " Erro ao fazer Upload:" and the
// program-log line with the error text.
void AvisaErroUpload(Avisos& avisos, const QString& erro);

} // namespace backupov
