#pragma once

#include "common/Settings.h"

#include <QString>
#include <QStringList>

namespace backupov {

// Process entry, step 1: dados.ini exists in the program folder (created empty, 0600, in a
// 0700 folder, when missing). Empty text when it does; else why it could not be made.
QString GaranteDadosIni(const AgentSettings& settings);

// Runs the agent (start-up sequence, then the event loop until it is closed) with the
// headless operator interface. `argumentos` are the positional arguments ("RESET").
// Returns the process exit code: 0 after an orderly close, 1 when the start ended.
int executaAgente(const AgentSettings& settings, const QStringList& argumentos);

#ifdef BACKUPOV_WITH_TRAY
// How long the start waits for the desktop's notification area to appear.
inline constexpr int EsperaAreaNotificacaoMs = 5000;

// The agent in the desktop's notification area: builds its own QApplication (no other
// application object may exist), waits a moment for the tray host, and runs the agent
// with the tray face; without a tray host it runs the headless agent. One program-log line
// says which and why.
int executaAgenteBandeja(const AgentSettings& settings, const QStringList& argumentos, int& argc,
                         char** argv);
#endif

// `backup-ov backup --system CODE`: the start-up of a one-off command (holding the
// single-instance lock), then one backup run of the first visible system with that code,
// its run log on standard output. 0 when the run produced a verified archive; 1 when it
// did not (or the start-up ended); 2 when no visible system has that code.
int executaBackupSistema(const AgentSettings& settings, int codigo);

// `backup-ov backup --all`: the run over all selected systems once after start-up.
// 0 only when every selected system produced a verified archive that was uploaded and
// reported (or verified when nothing is sent); 1 otherwise.
int executaBackupGeral(const AgentSettings& settings);

// `backup-ov resend FILE`: the resend of an archive, with the release password read from
// the terminal (or the first line of standard input). 0 when it arrived.
int executaReenvio(const AgentSettings& settings, const QString& arquivo);

// `backup-ov run-script FILE [--config-db LOCATION]`: the update script executor alone on
// the configuration database (found by the start-up of a one-off command, as for a backup,
// or at `local` when given). 0 when every statement ran; 1 when a statement failed (the
// error script is named on standard error), the script ended inside a statement, or the
// database could not be reached.
int executaScriptAvulso(const AgentSettings& settings, const QString& arquivo,
                        const QString& local);

// `backup-ov update-db`: the start-up of a one-off command (which brings the
// configuration database up to date itself when the server says it is behind), then,
// unless that already ran the updater: who is updating now, registration of this machine,
// the update script list, the mark cleared. 0 only when the database is up to date
// afterwards (not behind the server's version); 1 otherwise (another machine updating,
// a script failed or missing so the version was not reached, start-up ended).
int executaAtualizacaoBanco(const AgentSettings& settings);

} // namespace backupov
