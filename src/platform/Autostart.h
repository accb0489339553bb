#pragma once

#include <QByteArray>
#include <QString>

namespace backupov::platform {

// Starting the agent with the user's desktop session: an XDG autostart entry, the Linux
// counterpart of the Windows Run value "Backup_Orvane-Sistemas".
//
// The entry is the file "backup-ov.desktop" in the autostart folder, by default
// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when XDG_CONFIG_HOME is unset,
// empty or not an absolute path (the XDG base directory rule). setEnabled(true) writes
// it (creating the folder) with Exec= the executable's full path, quoted and escaped by
// the desktop entry rules; setEnabled(false) removes it. The entry counts as enabled
// when the file exists and does not say Hidden=true (the way a desktop switches an
// autostart entry off).
class Autostart {
public:
    static constexpr const char* EntryFileName = "backup-ov.desktop";

    explicit Autostart(QString executable, QString folder = defaultFolder());

    static QString defaultFolder();

    // False when the entry cannot be written or removed (errorString() says why), and
    // for an executable path a desktop entry cannot carry (control characters).
    bool setEnabled(bool enabled);
    bool isEnabled() const;

    QString entryPath() const;
    QString errorString() const { return error_; }

    // The entry's text for a program path: the one place that decides what the agent's
    // desktop entry says (the per-user autostart entry and the packaged launcher).
    static QByteArray entryContent(const QString& executable);

    // The Exec= value for a program path: the path in double quotes, with ", `, $ and a
    // backslash escaped by a backslash, then every backslash doubled and every % doubled.
    static QString execValue(const QString& executable);

private:
    QString executable_;
    QString folder_;
    QString error_;
};

} // namespace backupov::platform
