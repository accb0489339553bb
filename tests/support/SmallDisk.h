#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QString>

namespace backupov::test {

// A small file system of its own on a folder, for one test (as root): a disk that fills up.
class DiscoPequeno {
public:
    DiscoPequeno(const QString& pasta, const QString& tamanho) : pasta_(pasta) {
        QDir().mkpath(pasta);
        montado_ = QProcess::execute(QStringLiteral("mount"),
                                     {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                      QStringLiteral("-o"), QStringLiteral("size=") + tamanho,
                                      QStringLiteral("tmpfs"), pasta}) == 0;
    }
    ~DiscoPequeno() {
        if (montado_) {
            QProcess::execute(QStringLiteral("umount"), {pasta_});
        }
    }
    DiscoPequeno(const DiscoPequeno&) = delete;
    DiscoPequeno& operator=(const DiscoPequeno&) = delete;
    bool montado() const { return montado_; }

    // Takes every free byte left with the file `nome`, but for about `deixa` bytes.
    void enche(const QString& nome, qint64 deixa = 0) const {
        QFile f(pasta_ + QLatin1Char('/') + nome);
        f.open(QIODevice::WriteOnly);
        const QByteArray bloco(4096, 'x');
        const auto livre = [this] {
            QStorageInfo disco(pasta_);
            disco.refresh();
            return disco.bytesAvailable();
        };
        while ((deixa == 0 || livre() > deixa + bloco.size()) && f.write(bloco) == bloco.size() &&
               f.flush()) {
        }
    }
    // The file system's size as mount takes it: `bytes` rounded up to whole KiB.
    static QString tamanho(qint64 bytes) {
        return QString::number((bytes + 1023) / 1024) + QLatin1Char('k');
    }

private:
    QString pasta_;
    bool montado_ = false;
};

} // namespace backupov::test
