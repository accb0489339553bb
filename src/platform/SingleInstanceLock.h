#pragma once

#include <QString>

namespace backupov::platform {

// A named lock shared by all processes of the machine, as the agent's single-instance
// mutex ("#BackupIniciado#") is on Windows.
//
// The lock is a file in a folder (the constructor's folder: for the single instance the
// program folder, so every process of one program folder finds it whatever its
// environment; for a backup run its backup folder). The file name is the lock's name made
// safe (safeFileName). acquire() opens the file with O_CLOEXEC and takes an exclusive,
// non-blocking flock on it; the descriptor stays open while the lock is held. Because the
// kernel drops a flock when the last descriptor of its open file goes away, the lock frees
// itself when the holder ends in any way, also by kill -9. O_CLOEXEC keeps programs the
// holder starts (the updater) from inheriting it.
//
// Who may use the file: it belongs to the folder's owner, mode 0600 whatever the umask
// (0660 in a folder shared through its group: setgid and group-writable), so root and the
// folder's own account (the service's) both take it in turn, and no other account can
// open it. Root making it in a folder of another account gives it to that account. A file
// there that the agent did not make is never used nor written: a link (not followed), a
// second name of another file, a file of a third account, anything but a plain file; the
// attempt is then an error (errorString()).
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
    // file cannot be opened or is not one the agent made (alreadyExisted() false,
    // errorString() says why).
    bool acquire();
    // The same for a lock whose file is there already (a run's lock, to learn whether that
    // run is gone): never creates the file. False with missing() when there is no such
    // file (or it went while it was taken).
    bool acquireExisting();
    // Gives the lock up; the file stays, it carries no state. Harmless when not held.
    void release();
    // Gives the lock up and removes its file (when it still names the file held), so that
    // the name is gone: a run's lock at the run's end. Harmless when not held.
    void releaseAndRemove();

    bool isHeld() const { return fd_ >= 0; }
    // The outcome of the last acquire(): the name was held by someone else.
    bool alreadyExisted() const { return alreadyExisted_; }
    // The outcome of the last acquireExisting(): there was no lock file.
    bool missing() const { return missing_; }
    QString errorString() const { return error_; }
    QString filePath() const;

    // The file name for a lock name: the name percent-encoded (everything but ASCII
    // letters, digits, "-", ".", "_" and "~"), plus ".lock". Different names give
    // different files: "#BackupIniciado#" becomes "%23BackupIniciado%23.lock".
    static QString safeFileName(const QString& name);

private:
    bool take(bool create);

    QString folder_;
    QString name_;
    int fd_ = -1;
    bool alreadyExisted_ = false;
    bool missing_ = false;
    QString error_;
};

} // namespace backupov::platform
