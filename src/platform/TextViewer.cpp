#include "platform/TextViewer.h"

#include "platform/DetachedProcess.h"

#include <QStandardPaths>
#include <QtGlobal>

namespace backupov::platform {

bool AbreEditorTexto(const QString& path) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return false;
    }
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) {
        return false;
    }
    return DetachedProcess::start(xdgOpen, {path}).started;
}

} // namespace backupov::platform
