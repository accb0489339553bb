#pragma once

// The directory monitor's hashing workers (mirror/DirMonitor.h): threads that take the files
// the search queued from the monitor, a few at a time, compute each one's MD5 in pieces and
// trade their results for the next files. A file is read under its MarcaArquivo: the MD5
// is recorded with it only when nothing changed the file while it was read.

#include "mirror/MonitorState.h"

#include <QString>
#include <QThread>
#include <chrono>
#include <functional>
#include <memory>

namespace backupov {

struct CanalPassagem;

// A file as a worker hashed it: its MD5 (empty when unreadable) and the MarcaArquivo it was
// read under (none when it cannot be trusted).
struct ArquivoLido {
    QString arquivo;
    QString md5;
    MarcaArquivo marca;
};

// Takes queued files and computes their MD5.
class TWorkerThread : public QThread {
public:
    // `margem`: how long before a read a file's last change must lie for the MarcaArquivo
    // to be recorded; `duranteLeitura`, when set, runs after the first piece of each file.
    TWorkerThread(std::shared_ptr<CanalPassagem> canal, std::chrono::nanoseconds margem,
                  std::function<void(const QString&)> duranteLeitura = {});

    // How reading a file ended.
    enum class Leitura { Ok, Ilegivel, Sumiu, Interrompida };
    // MD5 of the file as 32 upper-case hexadecimal digits, read in pieces; `parar` is asked
    // before each piece. Never opens anything but a regular file (a FIFO never blocks it).
    static Leitura CalculaMd5(const QString& arquivo, QString& md5,
                              const std::function<bool()>& parar = {});
    // The same, and `marca` := the file's MarcaArquivo when the MD5 was read under it: the
    // stat before the read and after it are the same, and the last change lies more than
    // `margem` before the read began. Otherwise (and when the read did not end Ok) none.
    static Leitura CalculaMd5(const QString& arquivo, QString& md5, MarcaArquivo& marca,
                              std::chrono::nanoseconds margem,
                              const std::function<bool()>& parar = {});

protected:
    void run() override;

private:
    std::shared_ptr<CanalPassagem> canal_;
    std::chrono::nanoseconds margem_;
    std::function<void(const QString&)> duranteLeitura_;
    QString FFile;
    QString FCheckSum;
};

} // namespace backupov
