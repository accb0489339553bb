#pragma once

// This computer's name and the processes running on it.

#include <QString>

namespace backupov {

// The computer's network name, at most 15 characters.
QString ComputadorLocal();

// Kills (SIGKILL, as a forced termination) every process whose executable matches:
// by full path when the argument has a folder part ("/"), else by file name; ASCII case
// ignored. Processes whose executable cannot be read are skipped, and so is this process.
// True when at least one was killed.
bool EncerrarProcesso(const QString& nomeOuCaminho);

// True when `maquina` names this computer: empty, its network name (ComputadorLocal) or
// its full host name, ASCII case ignored.
bool MaquinaLocal(const QString& maquina);

} // namespace backupov
