#pragma once

// Files and folders created with an exact mode, whatever the process umask: the one step
// that the program log, the INI files and the platform layer (platform/FileModes) share.
//
// Every creation asks the kernel for the mode (which the umask can only narrow) and then
// sets it exactly with fchmod/chmod, so no created file or folder is ever wider than asked
// for, not even for a moment, and a umask of 000 or 077 changes nothing. Files and folders
// that already exist keep their mode.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace backupov {

// Modes the agent uses for what it creates for itself.
inline constexpr mode_t ModoArquivoPrivado = 0600;
inline constexpr mode_t ModoPastaPrivada = 0700;

// open(2) of `path` with `flags` (O_CLOEXEC is added); when the call creates the file
// (O_CREAT), the new file gets exactly `mode`. Returns the descriptor, or -1 with errno.
int openWithMode(const QString& path, int flags, mode_t mode);

// Writes all of `dados` to `fd`, again after an interrupted or partial write; false with
// errno set when the system refused part of it.
bool escreveTudo(int fd, const char* dados, qsizetype tamanho);
inline bool escreveTudo(int fd, const QByteArray& dados) {
    return escreveTudo(fd, dados.constData(), dados.size());
}

// Writes `content` to `path` through a temporary file beside it that gets `mode` from its
// creation and replaces `path` only when complete (the replaced file's mode is not kept).
// False with the reason in `error` (when given) on any failure; nothing is left behind.
bool saveFile(const QString& path, const QByteArray& content, mode_t mode,
              QString* error = nullptr);

// Creates `path` and the missing folders above it, each with exactly `mode`. True when
// `path` is a folder afterwards (also when it already was).
bool createFolders(const QString& path, mode_t mode, QString* error = nullptr);

} // namespace backupov
