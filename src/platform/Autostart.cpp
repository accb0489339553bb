/*
 * Keeps a desktop entry in the XDG autostart folder that starts `executable_` at login. setEnabled
 * writes that entry or removes it, leaving a failure's text in error_. isEnabled reads the entry
 * back. The Exec value is escaped in two layers: shell-style quoting, then the desktop entry's own
 * string escaping.
 */
#include "platform/Autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <utility>

namespace backupov::platform {

Autostart::Autostart(QString executable, QString folder)
    : executable_(std::move(executable)), folder_(std::move(folder)) {}

QString Autostart::defaultFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require, and
    // ~/.config is used instead.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/autostart");
}

QString Autostart::entryPath() const {
    return QDir(folder_).filePath(QString::fromLatin1(EntryFileName));
}

QString Autostart::execValue(const QString& executable) {
    QString quoted;
    for (const QChar c : executable) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // Every backslash is then doubled for the key file's string escaping, so a"b becomes "a\"b"
    // and then "a\\"b" in the file.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // Exec treats % as the start of a field code, so a literal % is written %%.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

QByteArray Autostart::entryContent(const QString& executable) {
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Backup-OV"),
        QStringLiteral("Comment=Backup Automático - Orvane Sistemas"),
        QStringLiteral("Exec=") + execValue(executable),
        QStringLiteral("Terminal=false"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

bool Autostart::setEnabled(bool enabled) {
    error_.clear();
    if (!enabled) {
        // An entry that is already missing counts as disabled, not as an error.
        if (QFile::exists(entryPath()) && !QFile::remove(entryPath())) {
            error_ = QStringLiteral("%1: cannot remove").arg(entryPath());
            return false;
        }
        return true;
    }
    // A line feed or other control character would break the Exec line out of the one-line key
    // format, so such paths are refused.
    for (const QChar c : executable_) {
        if (c.category() == QChar::Other_Control) {
            error_ = QStringLiteral("executable path with a control character");
            return false;
        }
    }
    if (!QDir().mkpath(folder_)) {
        error_ = QStringLiteral("%1: cannot create").arg(folder_);
        return false;
    }
    // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves any
    // previous entry whole.
    QSaveFile file(entryPath());
    const QByteArray content = entryContent(executable_);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
        error_ = QStringLiteral("%1: %2").arg(entryPath(), file.errorString());
        return false;
    }
    return true;
}

bool Autostart::isEnabled() const {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Any readable entry counts as enabled unless some line has the key Hidden set to true (both
    // sides trimmed), whatever its Exec says.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && line.left(equals).trimmed() == QLatin1String("Hidden") &&
            line.mid(equals + 1).trimmed() == QLatin1String("true")) {
            return false;
        }
    }
    return true;
}

} // namespace backupov::platform
