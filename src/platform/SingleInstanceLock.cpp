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

// A folder that only this account can write: a real folder (not a link), its owner this
// account, no write right for group or others.
bool soDestaConta(const QString& pasta) {
    struct stat st {};
    const QByteArray nome = QFile::encodeName(pasta);
    return ::lstat(nome.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString SingleInstanceLock::defaultPrivateFolder() {
    if (::geteuid() == 0) {
        return QStringLiteral("/run/backup-ov");
    }
    return QStringLiteral("/tmp/backup-ov-%1").arg(::geteuid());
}

QString SingleInstanceLock::runtimeFolder(const QString& xdgRuntimeDir, const QString& privada,
                                          const QString& reserva, QString* motivo) {
    if (!xdgRuntimeDir.isEmpty() && soDestaConta(xdgRuntimeDir)) {
        return xdgRuntimeDir;
    }
    const QByteArray nome = QFile::encodeName(privada);
    if (::mkdir(nome.constData(), 0700) == 0) {
        ::chmod(nome.constData(), 0700); // whatever the umask
    }
    struct stat st {};
    if (::lstat(nome.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != 0700) {
            ::chmod(nome.constData(), 0700);
        }
        if (soDestaConta(privada)) {
            return privada;
        }
    }
    if (motivo != nullptr) {
        *motivo = QStringLiteral("A pasta %1 não pertence a esta conta ou outras contas podem "
                                 "gravar nela; as travas ficam em %2.")
                      .arg(privada, reserva);
    }
    return reserva;
}

QString SingleInstanceLock::safeFileName(const QString& name) {
    return QString::fromLatin1(QUrl::toPercentEncoding(name)) + QStringLiteral(".lock");
}

QString SingleInstanceLock::filePath() const {
    return QDir(folder_).filePath(safeFileName(name_));
}

bool SingleInstanceLock::acquire() {
    if (fd_ >= 0) {
        return true;
    }
    alreadyExisted_ = false;
    error_.clear();
    QDir().mkpath(folder_);
    const QByteArray path = QFile::encodeName(filePath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = QStringLiteral("%1: %2").arg(filePath(), QString::fromLocal8Bit(strerror(errno)));
        return false;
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
            error_ =
                QStringLiteral("%1: %2").arg(filePath(), QString::fromLocal8Bit(strerror(err)));
        }
        return false;
    }
    fd_ = fd;
    // The holder's process id, for whoever looks at the file; nothing reads it back.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.constData(), pid.size(), 0);
    }
    return true;
}

void SingleInstanceLock::release() {
    if (fd_ >= 0) {
        ::close(fd_); // closing the only descriptor drops the flock
        fd_ = -1;
    }
}

} // namespace backupov::platform
