#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <stdexcept>

namespace backupov::test {

// A copy of sleep under a name of this test, running for 30 s.
class ProcessoTeste {
public:
    explicit ProcessoTeste(const QString& caminho) {
        QFile::remove(caminho);
        if (!QFile::copy(QStringLiteral("/bin/sleep"), caminho) ||
            !QFile::setPermissions(caminho, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner)) {
            throw std::runtime_error("cannot copy sleep");
        }
        processo_.start(caminho, {QStringLiteral("30")});
        if (!processo_.waitForStarted(5000)) {
            throw std::runtime_error("cannot start the copy of sleep");
        }
    }
    ~ProcessoTeste() {
        if (processo_.state() != QProcess::NotRunning) {
            processo_.kill();
            processo_.waitForFinished(5000);
        }
    }
    // Ended (killed), or ends within a second.
    // (An event loop run in between may already have seen the end.)
    bool terminou() {
        return processo_.state() == QProcess::NotRunning || processo_.waitForFinished(1000);
    }
    bool rodando() const { return processo_.state() == QProcess::Running; }

private:
    QProcess processo_;
};

} // namespace backupov::test
