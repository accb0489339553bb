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

QMutex& logMutex() {
    static QMutex m;
    return m;
}

QString& logFolder() {
    static QString folder;
    return folder;
}

QString oneLine(QString s) {
    s.replace(QLatin1String("\r\n"), QLatin1String(" "));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

void ProgramLog::setFolder(const QString& folder) {
    QMutexLocker lock(&logMutex());
    logFolder() = folder;
}

QString ProgramLog::filePath() {
    QMutexLocker lock(&logMutex());
    const QString folder = logFolder().isEmpty() ? QDir::currentPath() : logFolder();
    return QDir(folder).filePath(QString::fromLatin1(FileName));
}

QString ProgramLog::formatLine(const QString& title, const QString& text, const QDateTime& when) {
    const QLocale locale = QLocale::system();
    return oneLine(title) + QLatin1Char('-') + locale.toString(when.date(), QLocale::ShortFormat) +
           QLatin1Char('-') + locale.toString(when.time(), QLocale::LongFormat) +
           QLatin1String("<<") + oneLine(text) + QLatin1String(">>");
}

void GravaLog(const QString& titulo, const QString& texto) {
    const QString path = ProgramLog::filePath();
    const QByteArray line =
        (ProgramLog::formatLine(titulo, texto, QDateTime::currentDateTime()) + QLatin1Char('\n'))
            .toUtf8();

    QMutexLocker lock(&logMutex());
    const QByteArray native = QFile::encodeName(path);
    // The log is the agent's alone, whatever the umask; an existing one keeps its mode.
    const int fd = openWithMode(path, O_WRONLY | O_APPEND | O_CREAT, ModoArquivoPrivado);
    if (fd < 0) {
        std::fprintf(stderr, "backup-ov: não foi possível gravar o log %s: %s\n",
                     native.constData(), std::strerror(errno));
        return;
    }
    ::flock(fd, LOCK_EX);
    if (!writeAll(fd, line)) {
        std::fprintf(stderr, "backup-ov: falha ao gravar o log %s: %s\n", native.constData(),
                     std::strerror(errno));
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace backupov
