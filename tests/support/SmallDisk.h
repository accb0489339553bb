#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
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

    // Takes every free byte left with the file `nome`.
    void enche(const QString& nome) const {
        QFile f(pasta_ + QLatin1Char('/') + nome);
        f.open(QIODevice::WriteOnly);
        const QByteArray bloco(4096, 'x');
        while (f.write(bloco) == bloco.size() && f.flush()) {
        }
    }

private:
    QString pasta_;
    bool montado_ = false;
};

} // namespace backupov::test
