#pragma once

// The maker's central MySQL database as the agent uses it: the transfer-server settings
// (bkp_config, read into transfer/TransferSettings.h), the reference date of the remote folders and
// the entity rename (ent_temp, bkp_entidades), and the remote backup requests (app_bkp).

#include "backup/CentralConnection.h"
#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "db/MySqlConnection.h"
#include "transfer/TransferSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

namespace backupov {

struct AgentSettings;

// The central connections' settings from [Central] (host, port, database, user,
// password), with a connect time-out of 60 seconds.
db::MySqlParams ParametrosCentral(const AgentSettings& settings);

// GetConfigFTP: closes and reopens `conexao` with `params`, reads "select *" + line break +
// "from bkp_config", fills group arquivos from the row with ID 2 and group banco from the
// row with ID 1, and closes the connection again. Catches nothing: a connection or query
// error (db::DbError) or a missing row (ConfigError naming the ID) reaches the caller.
ConfigFtp GetConfigFTP(db::MySqlConnection& conexao, const db::MySqlParams& params);

// GetConfigFTP that keeps what it read: after a successful read the settings are written to
// `arquivoGuardado` (transfer/TransferSettingsFile.h); when the central database cannot
// be reached (db::DbError) the settings of that file are given instead, and `aviso` gets
// one line saying so and when they were read. Without such a file the db::DbError says
// that there are no transfer settings (the central database did not answer, none was read
// before); any other error (a missing row) reaches the caller as from GetConfigFTP. A file that
// cannot be written is told through `aviso`; the settings read are given all the same.
ConfigFtp GetConfigFTPGuardada(db::MySqlConnection& conexao, const db::MySqlParams& params,
                               const QString& arquivoGuardado,
                               const std::function<void(const QString&)>& aviso);

// What the reference-date and entity-rename step works on.
struct ContextoEntidade {
    // The backup run's use of ConexaoMySql. Not obtained (the run began inside the wait
    // of another use): the step is skipped as if the central database were unreachable.
    UsoCentral& central;
    db::FbConnection& local;        // the configuration database (Conexao)
    RegistroConfiguracao& registro; // Qry_Principal, read for ENTIDADEFTP and reopened
    // Appends one line to the run log.
    std::function<void(const QString&)> log;
};

// The central clock: "select now()" on the open connection `conexao`, through the event
// pump. Its value; an invalid date-time when the answer has none. The query's error
// (db::DbError) reaches the caller.
QDateTime RelogioCentral(db::MySqlConnection& conexao);

// The reference date and the entity rename, at the start of a backup run. Returns the new
// reference date (DataReferencia): the central clock's "select now()" when it is greater
// than zero, else the local date (00:00). Renames the local entity (ENTIDADEFTP) to the
// ent_nova of the first ent_temp row whose ent_ant equals it exactly, when that differs,
// locally and in bkp_entidades; then reopens the configuration record. Every error is
// written to the run log and gives the local date; nothing is thrown. Outside text travels
// only as bound parameters.
QDateTime AtualizaEntidade(ContextoEntidade& contexto);

// The resend's reference date (DataReferencia): the central clock on the resend's use of
// ConexaoMySql, reopened for it and closed again, through the event pump. Today's local
// date (00:00) when the clock cannot be read (its error goes to the program log) or gives a
// date before 1900. A connection that cannot be made (or a use not obtained) raises its
// error to the caller: the resend ends there.
QDateTime DataReferenciaReenvio(UsoCentral& central);

// One remote backup request (a row of app_bkp).
struct SolicitacaoBackup {
    qint64 id = 0;
    int codigoSistema = 0;
    bool cancelado = false; // nothing sets it yet; a marked request is closed as cancelled
};

// VerificaSolicitacao: picks up the requests for `entidade` (trimmed) that are neither
// received nor cancelled, marks them received (bkp_hrrecebimento = now()), lets the
// connection go, runs `executaBackup` for each request whose system code is in the visible
// systems list (in request order; a code not found is skipped), then takes the
// connection again and marks each request processed (or cancelled). Any error writes
// "Erro ao conectar com o servidor MYSQL!" and the time to the program log (GravaLog) and
// ends the poll; nothing is thrown. An exception thrown by `executaBackup` counts as such
// an error: the poll ends there, and the requests it picked up stay received without
// being marked processed. The connection is closed in every case.
//
// When `central` is in use (a backup run holds it, or an outbox retry), the poll does
// nothing this time and returns false: no request is picked up, and none runs inside the
// work that holds the connection. True when it ran.
bool VerificaSolicitacao(ConexaoCentral& central, const QString& entidade,
                         const ListaSistemas& sistemas,
                         const std::function<void(const RegistroSistema&)>& executaBackup);

} // namespace backupov
