// Build step: prints the agent's desktop entry for a program path, with the same routine
// the agent uses for its per-user autostart entry, so the packaged launcher and the entry
// the agent writes never drift apart.

#include "platform/Autostart.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: backup-ov-desktop-entry PROGRAM\n", stderr);
        return 2;
    }
    const QByteArray text =
        backupov::platform::Autostart::entryContent(QString::fromLocal8Bit(argv[1]));
    return std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout) ==
                   static_cast<size_t>(text.size())
               ? 0
               : 1;
}
