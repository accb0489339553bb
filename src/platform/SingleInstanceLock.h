#pragma once

#include <QString>

namespace backupov::platform {

// A named lock shared by all processes of the machine, as the agent's single-instance
// mutex ("#BackupIniciado#") is on Windows.
//
// The lock is a file in a run-time folder (the constructor's folder; the caller chooses
// it, for instance $XDG_RUNTIME_DIR or the program folder). The file name is the lock's
// name made safe (safeFileName). acquire() opens the file with O_CLOEXEC and takes an
// exclusive, non-blocking flock on it; the descriptor stays open while the lock is held.
// Because the kernel drops a flock when the last descriptor of its open file goes away,
// the lock frees itself when the holder ends in any way, also by kill -9. O_CLOEXEC keeps
// programs the holder starts (the updater) from inheriting it.
//
// Meaning against the Windows named mutex: a name "already existed" when another
// process (or another object of this process) holds it; otherwise this object created
// and owns it. Ownership and existence are one thing here: release() is closing the
// handle, after which the name no longer exists for others. A caller that wants the
// Windows "release at once but keep the handle" of a RESET start keeps the lock (does
// not call release()).
class SingleInstanceLock {
public:
    SingleInstanceLock(QString folder, QString name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // True when this object holds the lock afterwards (also when it already held it).
    // False when another holder has it (alreadyExisted() is then true) or when the lock
    // file cannot be opened (alreadyExisted() false, errorString() says why).
    bool acquire();
    // Gives the lock up; the file stays, it carries no state. Harmless when not held.
    void release();

    bool isHeld() const { return fd_ >= 0; }
    // The outcome of the last acquire(): the name was held by someone else.
    bool alreadyExisted() const { return alreadyExisted_; }
    QString errorString() const { return error_; }
    QString filePath() const;

    // The folder for the agent's locks: one that only this process's account can write,
    // so that no other account can take or block a lock there. In order:
    //   - `xdgRuntimeDir` ($XDG_RUNTIME_DIR) when it is a folder owned by this account
    //     that no one else may write;
    //   - `privada`: /run/backup-ov for root, /tmp/backup-ov-<uid> otherwise
    //     (defaultPrivateFolder()): created 0700 whatever the umask; one that exists is
    //     used only when it is a real folder (not a link) owned by this account, and its
    //     mode is then made 0700;
    //   - `reserva` (the program folder) when neither can be used; `motivo`, when given,
    //     then says why, for the program log.
    static QString runtimeFolder(const QString& xdgRuntimeDir, const QString& privada,
                                 const QString& reserva, QString* motivo = nullptr);
    static QString defaultPrivateFolder();

    // The file name for a lock name: the name percent-encoded (everything but ASCII
    // letters, digits, "-", ".", "_" and "~"), plus ".lock". Different names give
    // different files: "#BackupIniciado#" becomes "%23BackupIniciado%23.lock".
    static QString safeFileName(const QString& name);

private:
    QString folder_;
    QString name_;
    int fd_ = -1;
    bool alreadyExisted_ = false;
    QString error_;
};

} // namespace backupov::platform
