#pragma once

// The agent's executable run as a process by the command tests: its exit code and both
// outputs, killed when it runs past three minutes.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace backupov::test {

struct Execucao {
    int codigo = -1; // -1 when the agent did not end by itself
    QString saida;
    QString erro;
};

inline Execucao executaAgente(const QProcessEnvironment& env, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BACKUPOV_EXECUTABLE), args);
    if (!p.waitForFinished(180000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace backupov::test
