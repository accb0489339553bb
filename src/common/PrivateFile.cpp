/*
 * Creates files and folders with an exact POSIX mode. openWithMode creates with O_EXCL so that it
 * can tell a new file from an existing one, then sets the mode of a new file with fchmod. saveFile
 * writes to a sibling temporary file made through openWithMode and escreveTudo, syncs it, and
 * renames it over the target. createFolders makes each missing folder from the top down through
 * criaUmaPasta. Failures come back as false or -1 with errno, and as text through the optional
 * error pointer.
 */
#include "common/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

QString textoErrno(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

void informa(QString* destino, const QString& texto) {
    if (destino != nullptr) {
        *destino = texto;
    }
}

// mkdir with the mode set exactly afterwards (the umask only narrows what mkdir gives).
bool criaUmaPasta(const QByteArray& nativo, mode_t modo, int& erro) {
    // The umask can narrow the mode mkdir gets. chmod then sets exactly `modo`, including bits
    // above 0777.
    if (::mkdir(nativo.constData(), modo & 0777) != 0) {
        erro = errno;
        return false;
    }
    if (::chmod(nativo.constData(), modo) != 0) {
        erro = errno;
        return false;
    }
    return true;
}

} // namespace

int openWithMode(const QString& path, int flags, mode_t mode) {
    const QByteArray nativo = QFile::encodeName(path);
    flags |= O_CLOEXEC;
    if ((flags & O_CREAT) == 0) {
        return ::open(nativo.constData(), flags);
    }
    // Created here (O_EXCL), it is set to the mode; found, it is opened as it is.
    for (;;) {
        // O_EXCL proves this call made the file, so fchmod never changes the mode of an existing
        // file. If fchmod fails, the file just made is removed.
        int fd = ::open(nativo.constData(), flags | O_EXCL, mode & 0777);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                const int erro = errno;
                ::close(fd);
                ::unlink(nativo.constData());
                errno = erro;
                return -1;
            }
            return fd;
        }
        // A caller that passed O_EXCL gets EEXIST back; saveFile relies on it to move to the next
        // temporary name.
        if (errno != EEXIST || (flags & O_EXCL) != 0) {
            return -1;
        }
        // Without O_CREAT, an existing file opens with its own mode untouched.
        fd = ::open(nativo.constData(), flags & ~O_CREAT);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        // Removed between the two calls: try again.
    }
}

bool saveFile(const QString& path, const QByteArray& content, mode_t mode, QString* error) {
    const QFileInfo destino(path);
    // The temporary name is ".<name>.<pid>.<n>.tmp" in the target's folder. For /x/a.ini and pid
    // 42 the first is /x/.a.ini.42.0.tmp. Being in the same folder, the rename replaces the target
    // in one step. Only EEXIST moves on to the next of the 100 numbers.
    for (int tentativa = 0; tentativa < 100; ++tentativa) {
        const QString temporario = destino.absolutePath() + QStringLiteral("/.") +
                                   destino.fileName() +
                                   QStringLiteral(".%1.%2.tmp").arg(::getpid()).arg(tentativa);
        const QByteArray nativo = QFile::encodeName(temporario);
        const int fd = openWithMode(temporario, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            informa(error, QStringLiteral("%1: %2").arg(temporario, textoErrno(errno)));
            return false;
        }
        bool ok = escreveTudo(fd, content) && ::fsync(fd) == 0;
        // errno is saved before close can overwrite it.
        int erro = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            erro = errno;
        }
        // The rename comes only after the data is written, synced and closed, so the target is
        // never seen half-written.
        if (ok && ::rename(nativo.constData(), QFile::encodeName(path).constData()) != 0) {
            ok = false;
            erro = errno;
        }
        if (!ok) {
            ::unlink(nativo.constData());
            informa(error, QStringLiteral("%1: %2").arg(path, textoErrno(erro)));
        }
        return ok;
    }
    informa(error, QStringLiteral("%1: nenhum nome temporário livre").arg(path));
    return false;
}

bool createFolders(const QString& path, mode_t mode, QString* error) {
    const QString absoluto = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absoluto).isDir()) {
        return true;
    }
    // The missing folders, from the top down.
    QStringList faltam;
    // Climbs until an existing folder is reached, prepending each path so that creation runs from
    // the top down. The loop stops where QFileInfo::path() returns the path itself, as at the
    // root.
    for (QString p = absoluto; !p.isEmpty() && !QFileInfo(p).isDir();) {
        faltam.prepend(p);
        const QString acima = QFileInfo(p).path();
        if (acima == p) {
            break;
        }
        p = acima;
    }
    for (const QString& p : faltam) {
        int erro = 0;
        if (!criaUmaPasta(QFile::encodeName(p), mode, erro) &&
            !(erro == EEXIST && QFileInfo(p).isDir())) {
            informa(error, QStringLiteral("%1: %2").arg(p, textoErrno(erro)));
            return false;
        }
    }
    return true;
}

bool escreveTudo(int fd, const char* dados, qsizetype tamanho) {
    // Partial writes advance the pointer and EINTR retries. Empty data returns true without a
    // call.
    while (tamanho > 0) {
        const ssize_t n = ::write(fd, dados, static_cast<size_t>(tamanho));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        dados += n;
        tamanho -= n;
    }
    return true;
}

} // namespace backupov
