#include "platform/RegularFile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov::platform {

namespace {

void informa(QString* destino, const QString& texto) {
    if (destino != nullptr) {
        *destino = texto;
    }
}

// What a file that is not a regular one is, for the operator.
QString tipo(mode_t modo) {
    if (S_ISDIR(modo)) {
        return QStringLiteral("é uma pasta");
    }
    if (S_ISFIFO(modo)) {
        return QStringLiteral("é um FIFO");
    }
    if (S_ISCHR(modo) || S_ISBLK(modo)) {
        return QStringLiteral("é um dispositivo");
    }
    if (S_ISSOCK(modo)) {
        return QStringLiteral("é um socket");
    }
    return QStringLiteral("tipo %1").arg(modo & S_IFMT, 0, 8);
}

} // namespace

ArquivoLido::~ArquivoLido() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ArquivoLido::ArquivoLido(ArquivoLido&& outro) noexcept
    : fd_(outro.fd_), tamanho_(outro.tamanho_), erroAbertura_(outro.erroAbertura_) {
    outro.fd_ = -1;
}

ArquivoLido& ArquivoLido::operator=(ArquivoLido&& outro) noexcept {
    if (this != &outro) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = outro.fd_;
        tamanho_ = outro.tamanho_;
        erroAbertura_ = outro.erroAbertura_;
        outro.fd_ = -1;
    }
    return *this;
}

QString ArquivoLido::caminhoDoDescritor() const {
    return fd_ < 0 ? QString() : QStringLiteral("/proc/self/fd/%1").arg(fd_);
}

ArquivoLido abreArquivoRegular(const QString& caminho, Links links, QString* erro) {
    ArquivoLido a;
    // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOCTTY: a terminal never
    // becomes the process's.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::Recusa) {
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(QFile::encodeName(caminho).constData(), flags);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP && links == Links::Recusa) {
            informa(erro,
                    QStringLiteral("%1 é um link simbólico, não o próprio arquivo").arg(caminho));
            return a;
        }
        a.erroAbertura_ = e;
        informa(erro, e == ENOENT ? QStringLiteral("%1 não existe").arg(caminho)
                                  : QStringLiteral("Não foi possível abrir %1: %2")
                                        .arg(caminho, QString::fromLocal8Bit(std::strerror(e))));
        return a;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        a.erroAbertura_ = e;
        informa(erro, QStringLiteral("Não foi possível abrir %1: %2")
                          .arg(caminho, QString::fromLocal8Bit(std::strerror(e))));
        return a;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        informa(erro,
                QStringLiteral("%1 não é um arquivo comum (%2)").arg(caminho, tipo(st.st_mode)));
        return a;
    }
    // Reads from here on wait for the disk as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    a.fd_ = fd;
    a.tamanho_ = static_cast<qint64>(st.st_size);
    return a;
}

std::optional<QByteArray> leArquivoRegular(const QString& caminho, qint64 maximo, Links links,
                                           QString* erro, bool* semArquivo) {
    const ArquivoLido a = abreArquivoRegular(caminho, links, erro);
    if (semArquivo != nullptr) {
        *semArquivo = a.erroAbertura() == ENOENT;
    }
    if (!a.aberto()) {
        return std::nullopt;
    }
    const auto grandeDemais = [&](qint64 tamanho) {
        informa(erro, QStringLiteral("%1 tem %2 bytes, mais que os %3 bytes que este arquivo "
                                     "pode ter")
                          .arg(caminho)
                          .arg(tamanho)
                          .arg(maximo));
        return std::nullopt;
    };
    if (a.tamanho() > maximo) {
        return grandeDemais(a.tamanho());
    }
    // The size read is the one that counts: the file may grow while it is read.
    QByteArray dados(static_cast<qsizetype>(a.tamanho() + 1), Qt::Uninitialized);
    qsizetype lidos = 0;
    for (;;) {
        if (lidos == dados.size()) {
            if (lidos > maximo) {
                struct stat st {};
                return grandeDemais(::fstat(a.fd(), &st) == 0 ? static_cast<qint64>(st.st_size)
                                                              : static_cast<qint64>(lidos));
            }
            dados.resize(std::min<qsizetype>(dados.size() * 2, maximo + 1));
        }
        const ssize_t n =
            ::read(a.fd(), dados.data() + lidos, static_cast<size_t>(dados.size() - lidos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            informa(erro, QStringLiteral("Não foi possível ler %1: %2")
                              .arg(caminho, QString::fromLocal8Bit(std::strerror(errno))));
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        lidos += n;
    }
    dados.truncate(lidos);
    return dados;
}

} // namespace backupov::platform
