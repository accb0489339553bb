#pragma once

// The last transfer settings read from the central database, kept in a file of the
// program folder ("config_transferencia.json", mode 0600 whatever the umask), so that a
// backup taken while the central database is away is still uploaded: the settings are
// written after every successful read and read back only when the central database cannot
// be reached. The passwords and the private key are kept in the stored-text form the
// central database itself keeps them in (CodificaSenha), never in the clear; the file is
// readable by the agent's account alone.

#include "transfer/TransferSettings.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace backupov {

struct ConfigFtpGuardada {
    ConfigFtp config;
    QDateTime lidaEm; // when the central database gave these settings
};

// Replaces the file (through a temporary file in the same folder); raises
// std::runtime_error naming the file when it cannot be written.
void GravaConfigFtp(const QString& arquivo, const ConfigFtp& config, const QDateTime& lidaEm);

// The settings the file holds; nothing when there is no such file or it is not one of
// ours (a damaged file is as good as none).
std::optional<ConfigFtpGuardada> LeConfigFtp(const QString& arquivo);

} // namespace backupov
