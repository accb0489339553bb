#pragma once

// The upload of a packed backup and its report: the archive goes to the backup server
// (FtpUpload), and one row of the central table envio_autom records it, whether the
// transfer succeeded or not. A row that cannot be written waits in a local outbox.

#include "backup/DatabaseInfo.h"
#include "common/RunState.h"
#include "db/MySqlConnection.h"

#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <functional>

namespace backupov {

// The remote folder of an archive: base / year / month (two digits) / system / entity /,
// each part followed by "/".
QString PastaRemotaBackup(const QString& base, const QDateTime& dataReferencia,
                          const QString& sistema, const QString& entidade);

// What the upload step needs of the agent.
struct ContextoEnvio {
    db::MySqlConnection& conexao; // ConexaoMySql
    db::MySqlParams params;       // its settings
    // The outbox file of rows not yet written (program folder).
    QString caixaSaida{};
    // The report of a good backup sets BackupEmAndamento again for its upload (which
    // clears it on its way out).
    EstadoExecucao& estado;
    QDateTime DataReferencia{};
    int tipoEnvio = 0;      // TIPO_ENVIO_FTP: 0 FTP, else SFTP
    QString entidade{};     // ENTIDADEFTP
    QString horaBackup{};   // HORABKP as text
    QString baseFtp{};      // base folder of group banco, FTP
    QString baseSftp{};     // base folder of group banco, SFTP
    QString versaoAgente{}; // VersaoPrograma
    int codigoSistema = 0;
    // FtpUpload(system, entity, remote name, local archive, kind); true when it arrived.
    std::function<bool(const QString&, const QString&, const QString&, const QString&, int)>
        FtpUpload{};
    // The entity code from the application server; 0 when it cannot be had.
    std::function<int()> codigoEntidade{};
    std::function<void(const QString&)> log{};
    std::function<QDateTime()> agora{};
};

// Uploads the archive and reports it. `status` is "0" (good backup) or "1" (corrupt
// backup: the raw copy); the record's StatusSendFTP ends "2" when the upload failed, and
// its PathFTP is the remote folder. Returns true when the archive arrived.
bool EnviaEReporta(ContextoEnvio& contexto, Tdatabaseinfo& info, const QString& arquivo,
                   const QString& destino, const QString& status);

// Writes one envio_autom row (its twelve values in column order): two attempts, each on a
// new connection, each failure logged as `prefixo` + attempt + ": " + error; a row still
// not written goes to the outbox. Rows waiting in the outbox go along after a success.
// True when the row was written now.
bool GravaRelatorio(ContextoEnvio& contexto, const QVariantList& valores, const QString& prefixo);

// Writes the rows waiting in the outbox, each exactly once (a row found already in the
// table is not written again). Returns how many are still waiting; never throws.
int ReenviaRelatoriosPendentes(db::MySqlConnection& conexao, const db::MySqlParams& params,
                               const QString& caixaSaida);

} // namespace backupov
