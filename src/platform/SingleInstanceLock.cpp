#include "platform/SingleInstanceLock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace backupov::platform {

SingleInstanceLock::SingleInstanceLock(QString folder, QString name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

SingleInstanceLock::~SingleInstanceLock() {
    release();
}

namespace {

QString textoErro(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

// The lock file's mode in `pasta`: the owner's alone, and its group's too in a folder
// shared through its group (setgid, group-writable), whose members may already write
// there.
mode_t modoTrava(const struct stat& pasta) {
    const bool daGrupo = (pasta.st_mode & S_ISGID) != 0 && (pasta.st_mode & S_IWGRP) != 0;
    return daGrupo ? 0660 : 0600;
}

bool mesmoArquivo(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

QString SingleInstanceLock::safeFileName(const QString& name) {
    return QString::fromLatin1(QUrl::toPercentEncoding(name)) + QStringLiteral(".lock");
}

QString SingleInstanceLock::filePath() const {
    return QDir(folder_).filePath(safeFileName(name_));
}

bool SingleInstanceLock::acquire() {
    return take(true);
}

bool SingleInstanceLock::acquireExisting() {
    return take(false);
}

bool SingleInstanceLock::take(bool create) {
    if (fd_ >= 0) {
        return true;
    }
    alreadyExisted_ = false;
    missing_ = false;
    error_.clear();
    if (create) {
        QDir().mkpath(folder_);
    }
    struct stat pasta {};
    if (::stat(QFile::encodeName(folder_).constData(), &pasta) != 0) {
        const int err = errno;
        missing_ = !create && err == ENOENT;
        error_ = QStringLiteral("%1: %2").arg(folder_, textoErro(err));
        return false;
    }
    const QByteArray path = QFile::encodeName(filePath());
    const mode_t modo = modoTrava(pasta);
    // A holder that ends removes its file: a file taken just as it went is let go and the
    // name tried again.
    for (int tentativa = 0; tentativa < 8; ++tentativa) {
        const int fd =
            ::open(path.constData(),
                   O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), modo);
        if (fd < 0) {
            const int err = errno;
            missing_ = !create && err == ENOENT;
            error_ = QStringLiteral("%1: %2").arg(filePath(), textoErro(err));
            return false;
        }
        struct stat st {};
        // A plain file of this account, of the folder's owner or, in a folder shared through
        // its group, of that group.
        const bool simples = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
        if (!simples || (st.st_uid != ::geteuid() && st.st_uid != pasta.st_uid &&
                         !(modo == 0660 && st.st_gid == pasta.st_gid))) {
            ::close(fd);
            error_ = QStringLiteral("%1 não é um arquivo de trava deste programa").arg(filePath());
            return false;
        }
        // Root beside the folder's own account: the file is that account's, so both use it.
        if (::geteuid() == 0 && (st.st_uid != pasta.st_uid || st.st_gid != pasta.st_gid)) {
            (void)::fchown(fd, pasta.st_uid, pasta.st_gid);
        }
        if ((st.st_mode & 07777) != modo) {
            (void)::fchmod(fd, modo);
        }
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                alreadyExisted_ = true;
            } else {
                error_ = QStringLiteral("%1: %2").arg(filePath(), textoErro(err));
            }
            return false;
        }
        struct stat agora {};
        if (::lstat(path.constData(), &agora) != 0 || !mesmoArquivo(agora, st)) {
            // The holder before removed it between the open and the lock.
            ::close(fd);
            if (!create) {
                missing_ = true;
                return false;
            }
            continue;
        }
        fd_ = fd;
        // The holder's process id, for whoever looks at the file; nothing reads it back.
        const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
        if (::ftruncate(fd_, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.constData(), pid.size(), 0);
        }
        return true;
    }
    error_ = QStringLiteral("%1: o arquivo foi trocado a cada tentativa").arg(filePath());
    return false;
}

void SingleInstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the only descriptor drops the flock
        fd_ = -1;
    }
}

void SingleInstanceLock::releaseAndRemove() {
    if (fd_ < 0) {
        return;
    }
    const QByteArray path = QFile::encodeName(filePath());
    struct stat meu {};
    struct stat agora {};
    if (::fstat(fd_, &meu) == 0 && ::lstat(path.constData(), &agora) == 0 &&
        mesmoArquivo(meu, agora)) {
        ::unlink(path.constData());
    }
    release();
}

} // namespace backupov::platform
