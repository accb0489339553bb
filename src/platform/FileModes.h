#pragma once

// Files and folders created with a given mode, whatever the process umask, and the folder
// a local server writes into.
//
// Every creation asks the kernel for the mode (which the umask can only narrow) and then
// sets it exactly with fchmod/chmod, so no created file or folder is ever wider than
// asked for, not even for a moment, and a umask of 000 or 077 changes nothing. Files and
// folders that already exist keep their mode.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace backupov::platform {

// Modes the agent uses for what it creates for itself.
inline constexpr mode_t ModoArquivoPrivado = 0600;
inline constexpr mode_t ModoPastaPrivada = 0700;
// A folder shared with a server through the group: owner and group rwx, setgid (what is
// created inside takes the folder's group), nothing for others.
inline constexpr mode_t ModoPastaServidor = 02770;

// open(2) of `path` with `flags` (O_CLOEXEC is added); when the call creates the file
// (O_CREAT), the new file gets exactly `mode`. Returns the descriptor, or -1 with errno.
int openWithMode(const QString& path, int flags, mode_t mode);

// Writes `content` to `path` through a temporary file beside it that gets `mode` from its
// creation and replaces `path` only when complete (the replaced file's mode is not kept).
// False with the reason in `error` (when given) on any failure; nothing is left behind.
bool saveFile(const QString& path, const QByteArray& content, mode_t mode,
              QString* error = nullptr);

// Creates `path` and the missing folders above it, each with exactly `mode`. True when
// `path` is a folder afterwards (also when it already was).
bool createFolders(const QString& path, mode_t mode, QString* error = nullptr);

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

} // namespace backupov::platform
