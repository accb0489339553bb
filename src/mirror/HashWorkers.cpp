#include "mirror/HashWorkers.h"

#include "mirror/DirMonitor.h"
#include "mirror/FolderEntries.h"

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace backupov {

TWorkerThread::TWorkerThread(std::shared_ptr<CanalPassagem> canal, std::chrono::nanoseconds margem,
                             std::function<void(const QString&)> duranteLeitura)
    : canal_(std::move(canal)), margem_(margem), duranteLeitura_(std::move(duranteLeitura)) {}

TWorkerThread::Leitura TWorkerThread::CalculaMd5(const QString& arquivo, QString& md5,
                                                 const std::function<bool()>& parar) {
    MarcaArquivo marca;
    return CalculaMd5(arquivo, md5, marca, std::chrono::nanoseconds::zero(), parar);
}

TWorkerThread::Leitura TWorkerThread::CalculaMd5(const QString& arquivo, QString& md5,
                                                 MarcaArquivo& marca,
                                                 std::chrono::nanoseconds margem,
                                                 const std::function<bool()>& parar) {
    md5.clear();
    marca = {};
    // Taken before anything of the file is looked at: a change after this moment gets a
    // last-change time the file system's clock gives after it.
    timespec inicio{};
    ::clock_gettime(CLOCK_REALTIME, &inicio);
    const QByteArray nome = QFile::encodeName(arquivo);
    // O_NONBLOCK: a FIFO put in a file's place must not hold the worker.
    const int fd = ::open(nome.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int erro = errno;
        struct stat st {};
        if ((erro == ENOENT || erro == ENOTDIR) && ::lstat(nome.constData(), &st) != 0) {
            return Leitura::Sumiu;
        }
        return Leitura::Ilegivel;
    }
    struct stat antes {};
    if (::fstat(fd, &antes) != 0 || !S_ISREG(antes.st_mode)) {
        ::close(fd);
        return Leitura::Ilegivel;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t Pedaco = 256 * 1024;
    thread_local std::unique_ptr<char[]> buffer(new char[Pedaco]);
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 lidos = 0;
    Leitura desfecho = Leitura::Ok;
    for (;;) {
        if (parar && parar()) {
            desfecho = Leitura::Interrompida;
            break;
        }
        const ssize_t n = ::read(fd, buffer.get(), Pedaco);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            desfecho = Leitura::Ilegivel;
            break;
        }
        if (n == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.get(), n));
        lidos += n;
        if (lidos == antes.st_size) {
            // All the file held when it was opened: one more read would only find its end
            // (a file that grew meanwhile is told by the stat below, and read again).
            break;
        }
    }
    if (desfecho != Leitura::Ok) {
        ::close(fd);
        return desfecho;
    }
    md5 = QString::fromLatin1(hash.result().toHex().toUpper());
    // The MD5 belongs to the MarcaArquivo only when nothing changed the file while it was
    // read, and when no change right after the read can fall in the same tick of the file
    // system's clock as the last one.
    struct stat depois {};
    if (::fstat(fd, &depois) == 0) {
        const MarcaArquivo lida = marcaDe(depois);
        if (lida == marcaDe(antes) && lida.alterado < nanossegundos(inicio) - margem.count()) {
            marca = lida;
        }
    }
    ::close(fd);
    return Leitura::Ok;
}

void TWorkerThread::run() {
    QList<ArquivoLido> feitos;
    QStringList sumidos;
    QStringList devolvidos;
    int pedacos = 0;
    const auto parar = [this, &pedacos] {
        if (pedacos++ == 1 && duranteLeitura_) {
            duranteLeitura_(FFile);
        }
        return isInterruptionRequested();
    };
    MarcaArquivo marca;
    for (;;) {
        // Hand over what was done and take the next files (none: the worker ends).
        auto lote = std::make_shared<QStringList>();
        const bool ok = canal_->chama([this, lote, feitos, sumidos, devolvidos](TMonitorDir& m) {
            *lote = m.trocaResultados(this, feitos, sumidos, devolvidos);
        });
        if (!ok || lote->isEmpty() || !devolvidos.isEmpty()) {
            return;
        }
        feitos.clear();
        sumidos.clear();
        for (qsizetype i = 0; i < lote->size(); ++i) {
            FFile = lote->at(i);
            if (isInterruptionRequested()) {
                devolvidos = lote->mid(i);
                break;
            }
            pedacos = 0;
            switch (CalculaMd5(FFile, FCheckSum, marca, margem_, parar)) {
            case Leitura::Ok:
                feitos.append({FFile, FCheckSum, marca});
                break;
            case Leitura::Ilegivel:
                feitos.append({FFile, QString(), {}});
                break;
            case Leitura::Sumiu:
                sumidos << FFile;
                break;
            case Leitura::Interrompida:
                devolvidos = lote->mid(i);
                break;
            }
            if (!devolvidos.isEmpty()) {
                break;
            }
        }
        if (!devolvidos.isEmpty()) {
            // One last call gives the results and the unfinished files back.
            canal_->chama([this, feitos, sumidos, devolvidos](TMonitorDir& m) {
                m.trocaResultados(this, feitos, sumidos, devolvidos);
            });
            return;
        }
    }
}

} // namespace backupov
