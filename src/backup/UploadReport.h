#pragma once

// The upload of a packed backup and its report: the archive goes to the backup server
// (FtpUpload), and one row of the central table envio_autom records it, whether the
// transfer succeeded or not. A row that cannot be written waits in a local outbox.

#include "backup/CentralConnection.h"
#include "backup/DatabaseInfo.h"
#include "common/RunState.h"

#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace backupov {

// The outbox's file name in the program folder.
inline constexpr const char* NomeCaixaSaida = "envio_autom_pendente.jsonl";

// The file beside the outbox `caixaSaida` that keeps the rows the central database refused
// twice for the same reason (their values, not the connection): they leave the outbox so
// they are not tried forever, and stay here to be looked at. Same mode as the outbox (0600).
QString CaixaRecusados(const QString& caixaSaida);

// The remote folder of an archive: base / year / month (two digits) / system / entity /,
// each part followed by "/". Empty when the system or the entity cannot be one level of a
// remote path (NivelRemotoValido): the upload refuses such a name, and the report of that
// failed upload names no folder.
QString PastaRemotaBackup(const QString& base, const QDateTime& dataReferencia,
                          const QString& sistema, const QString& entidade);

// What the upload step needs of the agent.
struct ContextoEnvio {
    // The backup run's use of the central connection (ConexaoMySql) and its outbox. A use
    // that was not obtained (the run began inside the wait of another use) sends the row
    // to the outbox once that other use ends.
    UsoCentral& central;
    // The report of a good backup sets BackupEmAndamento again for its upload (which
    // clears it on its way out); its remote folder is that of DataReferencia.
    EstadoExecucao& estado;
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
};

// Uploads the archive and reports it. `status` is "0" (good backup) or "1" (corrupt
// backup: the raw copy); the record's StatusSendFTP ends "2" when the upload failed, and
// its PathFTP is the remote folder. Returns true when the archive arrived.
bool EnviaEReporta(ContextoEnvio& contexto, Tdatabaseinfo& info, const QString& arquivo,
                   const QString& destino, const QString& status);

// The twelve values of the envio_autom row of an upload of `arquivo` under `destino`, now:
// the record's status (StatusSendFTP) and remote folder (PathFTP) are `info`'s.
QVariantList ValoresRelatorio(ContextoEnvio& contexto, const Tdatabaseinfo& info,
                              const QString& arquivo, const QString& destino);

// Writes one envio_autom row (its twelve values in column order): two attempts, each on a
// new connection, each failure logged as `prefixo` + attempt + ": " + error; a row still
// not written goes to the outbox, or, when the outbox file cannot keep it (a full disk),
// waits in the memory of the central connection (both logs say so). A row the server
// refuses on both attempts for the same reason about its values is moved aside
// (CaixaRecusados). Rows waiting in the outbox go along whenever the server answered.
// Without the use of the central connection the row goes to the outbox when the use that
// holds it ends. True when the row was written now.
bool GravaRelatorio(ContextoEnvio& contexto, const QVariantList& valores, const QString& prefixo);

// The outbox retry (heartbeat): writes the rows waiting in the outbox of `central` and in
// its memory, each exactly once (a row found already in the table is not written again).
// A row the server refuses for its values does not hold up the rows after it; at its
// second refusal for the same reason it is moved aside (CaixaRecusados), with a program-log
// line naming the reason. A connection failure is never a refusal. Returns how many are
// still waiting; nothing when the connection was in use (a report or a request poll is
// using it further down: the retry is skipped this time). Never throws.
std::optional<int> ReenviaRelatoriosPendentes(ConexaoCentral& central);

// A report row by its system code and remote file name.
struct RegistroEnvio {
    int codigoSistema = 0;
    QString arquivo;
};

// Before a process ends (a one-off command): the rows waiting in the memory of `central`
// (the outbox file could not keep them) are tried by ReenviaRelatoriosPendentes at once and
// then every `intervalo`, until none is left or `prazo` has passed (each try may take its
// connection's time-out on top): on the central database, or in the outbox file once it
// has room. Returns the rows still in memory then, which the end of the process loses.
std::vector<RegistroEnvio> GuardaRelatoriosDaMemoria(ConexaoCentral& central,
                                                     std::chrono::milliseconds prazo,
                                                     std::chrono::milliseconds intervalo);

} // namespace backupov
