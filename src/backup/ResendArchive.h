#pragma once

// The archive an operator asks to resend ("Renviar Backup"), checked before anything is
// sent: only an archive a backup run of this agent wrote goes to the backup server.

#include "config/ConfigStore.h"
#include "platform/RegularFile.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace backupov {

// Whether `entradas` (in the archive's order) are what a backup run packs into the archive
// named `nomeArquivo`: the backup file alone (a plain name ending in ".FBK"), or the raw
// copy of a database (a plain name ending in ".FDB") alone or with the restore's error log
// NomeLogRestauracao; the backup file or copy with the archive's own name key
// (ChaveArquivoBackup).
bool EntradasDeUmBackup(const QString& nomeArquivo, const QStringList& entradas);

// The names of the entries of the zip archive open at `fd` (read through a descriptor of
// its own, which moves the file's position). Empty with libzip's reason in `erro` when it is not
// a zip archive, or not a whole one.
std::optional<QStringList> EntradasDoZip(int fd, QString* erro);

// Checks the file `arquivo` before a resend and holds it open: a regular file whose own
// name is not a link, a zip archive (`.zip`) whose entries are those of a backup
// (EntradasDeUmBackup), named with the key of a system the list selects for backup. The
// file as it was checked (send it through caminhoDoDescritor, so what goes is what was
// checked), or an object not open with the reason in `motivo` (Portuguese, naming the file).
platform::ArquivoLido ConfereArquivoReenvio(const QString& arquivo, const ListaSistemas& sistemas,
                                            QString* motivo);

} // namespace backupov
