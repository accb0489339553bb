#pragma once

#include <QString>

namespace backupov::platform {

// Opens a plain-text file in the desktop's viewer and does not wait for it: xdg-open,
// started detached with the path as its one argument, when a desktop session is there
// (DISPLAY or WAYLAND_DISPLAY set). On a machine without a desktop nothing is started.
// True when a viewer was started.
bool AbreEditorTexto(const QString& path);

} // namespace backupov::platform
