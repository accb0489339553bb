#pragma once

#include "common/Settings.h"

#include <QStringList>

namespace backupov {

// Runs the agent (start-up sequence, then the event loop until it is closed) with the
// headless operator interface. `argumentos` are the positional arguments ("RESET").
// Returns the process exit code: 0 after an orderly close, 1 when the start ended.
int executaAgente(const AgentSettings& settings, const QStringList& argumentos);

// `backup-ov backup --system CODE`: the start-up of a one-off command (holding the
// single-instance lock), then one backup run of the first visible system with that code,
// its run log on standard output. 0 when the run produced a verified archive; 1 when it
// did not (or the start-up ended); 2 when no visible system has that code.
int executaBackupSistema(const AgentSettings& settings, int codigo);

} // namespace backupov
