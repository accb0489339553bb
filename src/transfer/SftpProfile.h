#pragma once

// ConfiguraSFTP: the program's set-up of an SFTP client before every connection, with
// one of its two connection profiles taken from the transfer settings (GetConfigFTP,
// backup/CentralDatabase.h), which the caller has just reloaded.

#include "transfer/SftpClient.h"

#include <QString>

namespace backupov {

struct ConfigFtp;

// Every profile: TimeOut 120, a refused login is not tried again (OnAuthFailed declines,
// so Connect returns not connected), and the server's host key is checked against the
// known_hosts file `arquivoChavesServidores` (AgentSettings::programPath("known_hosts")):
// recorded on the first connection, a changed key refuses the connection.
//
// Profile 0, the backup server, and profile 1, the mirror server, take host, user,
// password and port from the SFTP fields of group banco and group arquivos. When the
// profile's group carries a private key, the login is by public key alone, with the key
// of group arquivos for both profiles (the one key the settings keep for SFTP logins),
// used from memory. Profile 1 reports its transfers to `progressoArquivos`. Any other
// profile number sets only what every profile sets.
//
// A port text that is not a whole number from 0 to 65535 throws std::invalid_argument.
void ConfiguraSFTP(TSFTPClient& cliente, int perfil, const ConfigFtp& config,
                   const QString& arquivoChavesServidores,
                   TTransferProgress progressoArquivos = {});

} // namespace backupov
