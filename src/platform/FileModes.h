#pragma once

// Files and folders created with a given mode, whatever the process umask, the folder a
// local server writes into, and the closing of files an older version left open.
//
// The creation step itself (openWithMode, saveFile, createFolders) is common/PrivateFile's,
// shared with the program log and the INI files; it is offered here under the platform's
// names too.

#include "common/PrivateFile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace backupov::platform {

using backupov::createFolders;
using backupov::ModoArquivoPrivado;
using backupov::ModoPastaPrivada;
using backupov::openWithMode;
using backupov::saveFile;

// A folder shared with a server through the group: owner and group rwx, setgid (what is
// created inside takes the folder's group), nothing for others.
inline constexpr mode_t ModoPastaServidor = 02770;

// Sets the mode of an existing file or folder exactly.
bool setMode(const QString& path, mode_t mode, QString* error = nullptr);

// Creates the folder `path` (its parent must exist) for the local server that works on
// the file `reference`, as its own: the folder takes `reference`'s owner and group and
// ModoPastaServidor. A process that may not give a folder away (not root) keeps it as its
// own user and gives it only `reference`'s group, which it may when it is a member of it;
// the server then reaches it through the group. When `reference` cannot be read (a file on
// another computer) the folder is private (ModoPastaPrivada). A folder that already exists
// is left as it is. True when `path` is a folder afterwards.
bool createFolderFor(const QString& path, const QString& reference, QString* error = nullptr);

// A file whose mode tightenModes narrowed.
struct ModoFechado {
    QString caminho;
    mode_t antes = 0;
    mode_t depois = 0;
};

// Closes to other users what an older version left open in `folder`: each entry of `folder`
// itself (not below it) whose name matches one of `names` (wildcards, as "log_*.txt"), is a
// regular file and belongs to this process's user loses every bit beyond
// ModoArquivoPrivado. `folder` itself keeps its mode (it may be a folder the site shares,
// such as the executable's). A symbolic link entry is never followed, nothing outside
// `folder` is touched, and a mode is never widened. Returns what was changed, in name
// order.
QList<ModoFechado> tightenModes(const QString& folder, const QStringList& names);

// Removes the plain file `name` (one name, no "/") found directly in `folder`: a link of
// that name is not followed nor removed, nor is a folder or anything but a plain file.
// False, with why in `error`, when nothing was removed (also when there is no such file).
bool removeFileIn(const QString& folder, const QString& name, QString* error = nullptr);

// Starts writing `length` bytes of the open file `fd` from `offset` to the disk without
// waiting for them, so that a later fsync of a large file written in pieces has little
// left to do. Does not make anything durable by itself. False when the system refused
// (nothing else happens; the fsync still does all the work).
bool startWriteBack(int fd, off_t offset, off_t length);

} // namespace backupov::platform
