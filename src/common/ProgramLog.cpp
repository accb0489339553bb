/*
 * Appends lines to the program log. One process-wide mutex guards the folder setting and
 * serialises this process's writers; flock serialises writers across processes. GravaLog formats
 * the line, opens and locks the file through abreTravado, and rotates with RodaArquivo when the
 * line would pass the size limit. It then reopens and appends with escreveTudo. No failure is
 * raised; each one is reported on standard error.
 */
#include "common/ProgramLog.h"

#include "common/PrivateFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backupov {

namespace {

// Function-local statics are built on first use, so logging works even from other static
// initialisers.
QMutex& logMutex() {
    static QMutex m;
    return m;
}

QString& logFolder() {
    static QString folder;
    return folder;
}

QString oneLine(QString s) {
    // CR LF is replaced first so that it becomes one blank, not two.
    s.replace(QLatin1String("\r\n"), QLatin1String(" "));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

} // namespace

void ProgramLog::setFolder(const QString& folder) {
    QMutexLocker lock(&logMutex());
    logFolder() = folder;
}

QString ProgramLog::filePath() {
    QMutexLocker lock(&logMutex());
    // Read at each call, so setFolder takes effect for the next line.
    const QString folder = logFolder().isEmpty() ? QDir::currentPath() : logFolder();
    return QDir(folder).filePath(QString::fromLatin1(FileName));
}

QString ProgramLog::formatLine(const QString& title, const QString& text, const QDateTime& when) {
    const QLocale locale = QLocale::system();
    return oneLine(title) + QLatin1Char('-') + locale.toString(when.date(), QLocale::ShortFormat) +
           QLatin1Char('-') + locale.toString(when.time(), QLocale::LongFormat) +
           QLatin1String("<<") + oneLine(text) + QLatin1String(">>");
}

// With antigos 5, the renames run .4→.5, .3→.4 … path→.1, oldest first, so each file is moved
// before another is renamed onto it. An existing .5 is replaced, and gaps (ENOENT) are skipped.
bool RodaArquivo(const QString& path, int antigos) {
    const auto nativo = [&path](int n) {
        return QFile::encodeName(n == 0 ? path : path + QLatin1Char('.') + QString::number(n));
    };
    struct stat st {};
    if (antigos < 1 || ::stat(nativo(0).constData(), &st) != 0) {
        return true;
    }
    bool ok = true;
    for (int n = antigos - 1; n >= 0; --n) {
        if (::rename(nativo(n).constData(), nativo(n + 1).constData()) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

namespace {

// The log file, open and locked, still the one at `path` (another writer may have moved
// it away between the open and the lock). -1 when it cannot be opened.
int abreTravado(const QString& path) {
    // The device and inode of the open descriptor are compared with those now at `path`. A
    // mismatch means the file was rotated while this writer waited for the lock, so it unlocks,
    // closes and tries again. After five mismatches the file is opened once more and returned as
    // it is.
    const QByteArray native = QFile::encodeName(path);
    for (int tentativa = 0; tentativa < 5; ++tentativa) {
        // The log is the agent's alone, whatever the umask; an existing one keeps its mode.
        const int fd = openWithMode(path, O_WRONLY | O_APPEND | O_CREAT, ModoArquivoPrivado);
        if (fd < 0) {
            return -1;
        }
        ::flock(fd, LOCK_EX);
        struct stat aberto {};
        struct stat noCaminho {};
        if (::fstat(fd, &aberto) == 0 && ::stat(native.constData(), &noCaminho) == 0 &&
            aberto.st_dev == noCaminho.st_dev && aberto.st_ino == noCaminho.st_ino) {
            return fd;
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    return openWithMode(path, O_WRONLY | O_APPEND | O_CREAT, ModoArquivoPrivado);
}

} // namespace

void GravaLog(const QString& titulo, const QString& texto) {
    // filePath takes logMutex itself; a QMutex is not recursive, so this must come before the lock
    // below.
    const QString path = ProgramLog::filePath();
    const QByteArray line =
        (ProgramLog::formatLine(titulo, texto, QDateTime::currentDateTime()) + QLatin1Char('\n'))
            .toUtf8();

    QMutexLocker lock(&logMutex());
    const QByteArray native = QFile::encodeName(path);
    int fd = abreTravado(path);
    if (fd >= 0) {
        struct stat st {};
        // With 5,242,800 bytes present and a 100-byte line, 5,242,900 > 5,242,880 and the file
        // rotates. st_size > 0 lets one line larger than the limit still go into an empty file
        // instead of rotating empty files.
        if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
            st.st_size + line.size() > ProgramLog::TamanhoMaximo) {
            // Moved while locked: writers that wait for this lock find the file gone and
            // open the new one.
            RodaArquivo(path, ProgramLog::Antigos);
            ::flock(fd, LOCK_UN);
            ::close(fd);
            // The path is free after the rename, so this creates the new file with mode 0600.
            fd = abreTravado(path);
        }
    }
    if (fd < 0) {
        std::fprintf(stderr, "backup-ov: não foi possível gravar o log %s: %s\n",
                     native.constData(), std::strerror(errno));
        return;
    }
    if (!escreveTudo(fd, line)) {
        std::fprintf(stderr, "backup-ov: falha ao gravar o log %s: %s\n", native.constData(),
                     std::strerror(errno));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace backupov
