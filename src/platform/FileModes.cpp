#include "platform/FileModes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov::platform {

namespace {

QString textoErrno(int erro) {
    return QString::fromLocal8Bit(std::strerror(erro));
}

void informa(QString* destino, const QString& texto) {
    if (destino != nullptr) {
        *destino = texto;
    }
}

} // namespace

bool setMode(const QString& path, mode_t mode, QString* error) {
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0) {
        informa(error, QStringLiteral("%1: %2").arg(path, textoErrno(errno)));
        return false;
    }
    return true;
}

bool createFolderFor(const QString& path, const QString& reference, QString* error) {
    if (QFileInfo(path).isDir()) {
        return true;
    }
    const QByteArray nativo = QFile::encodeName(path);
    struct stat dono {};
    if (::stat(QFile::encodeName(reference).constData(), &dono) != 0) {
        return createFolders(path, ModoPastaPrivada, error);
    }
    // Made without the setgid bit and closed to the group until it has its owners.
    if (!createFolders(path, 0700, error)) {
        return false;
    }
    if (::chown(nativo.constData(), dono.st_uid, dono.st_gid) != 0 &&
        ::chown(nativo.constData(), static_cast<uid_t>(-1), dono.st_gid) != 0) {
        // Neither owner nor group could be given: the folder stays the agent's alone.
        return true;
    }
    // chown may clear mode bits: the mode comes after it.
    if (::chmod(nativo.constData(), ModoPastaServidor) != 0) {
        informa(error, QStringLiteral("%1: %2").arg(path, textoErrno(errno)));
        return false;
    }
    return true;
}

QList<ModoFechado> tightenModes(const QString& folder, const QStringList& names) {
    QList<ModoFechado> fechados;
    QList<QRegularExpression> padroes;
    for (const QString& n : names) {
        padroes << QRegularExpression(QRegularExpression::wildcardToRegularExpression(n));
    }
    const auto serve = [&](const QString& nome) {
        return std::any_of(padroes.cbegin(), padroes.cend(),
                           [&](const QRegularExpression& p) { return p.match(nome).hasMatch(); });
    };
    // The folder's own mode is left as it is: it may be a folder the site shares (the
    // executable's folder by default); what holds data is the files.
    const int dirfd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        return fechados;
    }
    const uid_t eu = ::geteuid();
    const auto fecha = [&](int fd, const QString& caminho, mode_t permitido) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != eu) {
            return;
        }
        const mode_t antes = st.st_mode & 07777;
        const mode_t depois = antes & permitido;
        if (depois != antes && ::fchmod(fd, depois) == 0) {
            fechados.append({caminho, antes, depois});
        }
    };

    QStringList nomes;
    if (DIR* d = ::fdopendir(::dup(dirfd))) {
        while (const dirent* e = ::readdir(d)) {
            const QString nome = QFile::decodeName(e->d_name);
            if (nome != QLatin1String(".") && nome != QLatin1String("..") && serve(nome)) {
                nomes << nome;
            }
        }
        ::closedir(d);
    }
    nomes.sort();
    for (const QString& nome : nomes) {
        // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO does not block.
        const int fd = ::openat(dirfd, QFile::encodeName(nome).constData(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            fecha(fd, QDir(folder).filePath(nome), ModoArquivoPrivado);
        }
        ::close(fd);
    }
    ::close(dirfd);
    return fechados;
}

bool removeFileIn(const QString& folder, const QString& name, QString* error) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String("..")) {
        informa(error, QStringLiteral("nome inválido: %1").arg(name));
        return false;
    }
    const int dirfd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        informa(error, textoErrno(errno));
        return false;
    }
    const QByteArray nome = QFile::encodeName(name);
    struct stat st {};
    bool removido = false;
    if (::fstatat(dirfd, nome.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        informa(error, textoErrno(errno));
    } else if (!S_ISREG(st.st_mode)) {
        informa(error, QStringLiteral("não é um arquivo comum"));
    } else if (::unlinkat(dirfd, nome.constData(), 0) != 0) {
        // A name swapped for a link in between loses the link alone, never its target.
        informa(error, textoErrno(errno));
    } else {
        removido = true;
    }
    ::close(dirfd);
    return removido;
}

bool startWriteBack(int fd, off_t offset, off_t length) {
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0;
}

} // namespace backupov::platform
