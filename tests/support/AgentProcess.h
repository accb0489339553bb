#pragma once

// The agent's executable run as a process, for every test of a command or of the agent
// itself: a command run to its end (exit code and both outputs), or the agent started in
// the background, waited for until it runs, and killed when the test ends.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/types.h>

namespace backupov::test {

struct Execucao {
    int codigo = -1; // -1 when the agent did not end by itself
    QString saida;
    QString erro;
};

// The environment of an agent in a test's folder `dir`: a run-time folder of its own
// (dir/run, which must exist; the single-instance lock is in the program folder, whatever
// this folder) and its own configuration home (the start with the desktop, dir/xdg).
inline QProcessEnvironment ambienteAgente(const QString& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir + QStringLiteral("/xdg"));
    return env;
}

// Runs the agent with `args` to its end, `entrada` (when given) written to its standard
// input, which is then closed; killed when it runs past `prazoMs`.
inline Execucao
executaAgente(const QStringList& args,
              const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
              const QByteArray& entrada = {}, int prazoMs = 180000) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(BACKUPOV_EXECUTABLE), args);
    if (!entrada.isEmpty()) {
        p.write(entrada);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(prazoMs)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// The agent (or a long command) started in the background; killed at the end of the test
// when it is still running.
class AgenteEmExecucao {
public:
    AgenteEmExecucao(const QStringList& args, const QProcessEnvironment& env) {
        p_.setProcessEnvironment(env);
        p_.start(QStringLiteral(BACKUPOV_EXECUTABLE), args);
        EXPECT_TRUE(p_.waitForStarted(10000));
    }
    ~AgenteEmExecucao() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
    }
    AgenteEmExecucao(const AgenteEmExecucao&) = delete;
    AgenteEmExecucao& operator=(const AgenteEmExecucao&) = delete;

    QProcess& processo() { return p_; }

    // Waits until the program log `log` says the agent runs ("Agente em execução"); false
    // when the process ended first or `prazoMs` passed.
    bool esperaExecucao(const QString& log, int prazoMs = 60000) {
        QDeadlineTimer prazo(prazoMs);
        while (!prazo.hasExpired()) {
            if (contem(log, "Agente em execução")) {
                return true;
            }
            if (p_.state() == QProcess::NotRunning) {
                return false;
            }
            p_.waitForFinished(100);
        }
        return false;
    }

    // Sends `sinal` (SIGTERM: the orderly close).
    void sinaliza(int sinal) { ::kill(static_cast<pid_t>(p_.processId()), sinal); }

    // Waits for its end, at most `prazoMs`: true when it ended by itself.
    bool terminou(int prazoMs) {
        return p_.waitForFinished(prazoMs) && p_.exitStatus() == QProcess::NormalExit;
    }

    int codigo() const { return p_.exitCode(); }
    QString erro() { return QString::fromUtf8(p_.readAllStandardError()); }
    QString saida() { return QString::fromUtf8(p_.readAllStandardOutput()); }

private:
    static bool contem(const QString& arquivo, const char* texto) {
        QFile f(arquivo);
        return f.open(QIODevice::ReadOnly) &&
               QString::fromUtf8(f.readAll()).contains(QString::fromUtf8(texto));
    }

    QProcess p_;
};

} // namespace backupov::test
