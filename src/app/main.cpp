// Process entry: the application object, then the command line (app/CommandLine.h) runs
// the agent or one command.

#include "app/AgentApplication.h"
#include "app/CommandLine.h"
#include "common/Version.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <optional>

int main(int argc, char** argv) {
    using namespace backupov;
    // Before anything else (and before any thread): a stop asked at any moment is the
    // agent's to handle.
    platform::capturaSinaisTermino();
    // Replaced by the tray agent's own application object when that face is chosen.
    std::optional<AgentApplication> app;
    app.emplace(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Backup-OV"));
    QCoreApplication::setApplicationVersion(VersaoPrograma());
    return executaLinhaDeComando(app, argc, argv);
}
