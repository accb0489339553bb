#pragma once

// The transfer-server settings as the central database keeps them (bkp_config, read by
// GetConfigFTP in backup/CentralDatabase.h): one group for the database archives and one
// for the mirrored folder.

#include <QByteArray>
#include <QString>

namespace backupov {

// One group of transfer settings (one row of bkp_config). FTP and SFTP share the password
// and the base folder.
struct GrupoFtp {
    bool conexaoPassiva = false; // conexaopassiva = 1
    QString host;                // servidorftp
    QString usuario;             // usuarioftp
    QString senha;               // senhaftp, decoded (FTP and SFTP)
    QString porta;               // porta_ftp, as text
    QString caminho;             // caminho (FTP and SFTP base folder)
    QString hostSsh;             // servidor_Sftp
    QString usuarioSsh;          // user_Sftp
    QString portaSsh;            // porta_Sftp, as text
    // chave_privada, decoded. The SFTP client logs in from it in memory; the only file it
    // reaches is the 0600 copy of the last settings read (TransferSettingsFile.h), in the
    // stored-text form.
    QByteArray chavePrivada;
};

// Both groups: banco (ID 1, database archives) and arquivos (ID 2, the mirrored folder).
struct ConfigFtp {
    GrupoFtp banco;
    GrupoFtp arquivos;
};

} // namespace backupov
