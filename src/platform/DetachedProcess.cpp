#include "platform/DetachedProcess.h"

#include "platform/TerminationSignals.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace backupov::platform {

DetachedProcess::Launch DetachedProcess::start(const QString& program, const QStringList& arguments,
                                               const QString& secretVariable,
                                               const QString& secretValue) {
    Launch launch;
    const bool badName = secretVariable.contains(QLatin1Char('=')) ||
                         secretVariable.contains(QChar(0)) ||
                         (secretVariable.isEmpty() && !secretValue.isEmpty());
    if (badName || secretValue.contains(QChar(0))) {
        launch.error = QStringLiteral("invalid secret variable");
        return launch;
    }
    QProcess process;
    preparaProcessoFilho(process);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!secretVariable.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(secretVariable, secretValue);
        process.setProcessEnvironment(environment);
    }
    launch.started = process.startDetached(&launch.pid);
    if (!launch.started) {
        launch.error = process.errorString();
        launch.pid = 0;
    }
    return launch;
}

} // namespace backupov::platform
