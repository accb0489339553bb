#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>
#include <vector>

namespace backupov {

// Raised when an INI file cannot be read or written. The message names the file.
class IniError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A small INI reader and writer in the manner of the Windows profile functions:
// section and key names are matched without regard to ASCII case, values are taken
// trimmed, ";" and "#" start comment lines, and saving keeps the order, comments and
// unknown lines of the file as it was read. Text is UTF-8; a byte-order mark and CR LF
// line ends (Windows editors) are read as well.
class IniFile {
public:
    IniFile() = default;

    // Reads the file. Throws IniError when it exists but cannot be read.
    // A missing file gives an empty IniFile (see exists()).
    static IniFile load(const QString& path);
    // Parses text; `origin` names the source in messages.
    static IniFile parse(const QString& text, const QString& origin = QString());

    const QString& path() const { return path_; }
    bool existed() const { return existed_; }

    bool hasSection(const QString& section) const;
    bool hasKey(const QString& section, const QString& key) const;
    std::optional<QString> value(const QString& section, const QString& key) const;
    QString value(const QString& section, const QString& key, const QString& fallback) const;
    // Like TIniFile.ReadInteger: a value that is not a whole number gives the fallback.
    int intValue(const QString& section, const QString& key, int fallback) const;
    // Line number (1-based) of the key in the source text, 0 when absent.
    int lineOf(const QString& section, const QString& key) const;

    // The first key given twice in one section (sections of the same name count as one),
    // with both line numbers.
    struct Duplicate {
        QString section;
        QString key;
        int firstLine = 0;
        int secondLine = 0;
    };
    std::optional<Duplicate> firstDuplicate() const;

    QStringList sections() const;
    QStringList keys(const QString& section) const;

    void setValue(const QString& section, const QString& key, const QString& value);

    QString toText() const;
    // Writes the file (replacing it whole), creating missing folders (0700). The file gets
    // exactly `permissions` (Unix mode bits), the agent's alone unless told otherwise,
    // whatever the umask. Throws IniError on failure.
    void save(const QString& path, unsigned permissions = 0600) const;

private:
    struct Line {
        enum Kind { Other, Section, Entry } kind = Other;
        QString raw;     // the line as read (Other), or rebuilt on save
        QString section; // Section: its name; Entry: the section it belongs to
        QString key;
        QString value;
        int number = 0;
    };

    int findEntry(const QString& section, const QString& key) const;
    int findSection(const QString& section) const;

    std::vector<Line> lines_;
    QString path_;
    bool existed_ = false;
};

} // namespace backupov
