#pragma once

// The SFTP transfer routines (connection with retries, the folder walk, the put of one
// file) and the transfer-server connection test.

#include "transfer/TransferSettings.h"

#include <QString>
#include <functional>

namespace backupov {

class TSFTPClient;

// At most two attempts to connect the client (given its profile) with the start folder
// ".": an SFTP error is logged ("Logon ftp tentativa " + n, with its text) and the next
// attempt follows; a refused login ends the attempts at once. After a connection the
// private-key file named by the client, if any, is deleted. True when connected.
// `erroChaveServidor`, when given, receives the refusal's text when the server's host key
// had changed.
bool ConectaSFTP(TSFTPClient& cliente, QString* erroChaveServidor = nullptr);

// Walks `caminho` level by level from the client's current folder: each level is the
// current folder + "/" + its name; one that cannot be entered is created (mode 0755)
// when `cria`, else the walk stops. True when every level was entered.
bool MudaPastaSFTP(TSFTPClient& cliente, const QString& caminho, bool cria);

// Puts the local file as current folder + "/" + `nomeRemoto`, overwriting. A file that
// cannot be opened raises std::runtime_error; a failed put raises ESSH2Exception.
bool EnviaArquivoSFTP(TSFTPClient& cliente, const QString& arquivoLocal, const QString& nomeRemoto);

// TestaConexaoFtp: kind 0 connects to the backup server by FTP (group banco), kind 1 to
// the mirror server by SFTP (profile 1); any other kind answers false at once.
// `recarrega` reloads the transfer settings into `config` first. A port text that is not
// a number raises.
bool TestaConexaoFtp(int tipo, const std::function<void()>& recarrega, const ConfigFtp& config,
                     const QString& arquivoChavesServidores);

} // namespace backupov
