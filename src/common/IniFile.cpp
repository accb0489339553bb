/*
 * Keeps an INI file as a list of Line records, one per source line, each marked Section, Entry or
 * Other and holding its raw text. parse builds that list; every lookup scans it with a
 * case-insensitive name match, and the first matching entry wins. setValue edits or inserts
 * records in place and rebuilds the raw text only of lines it touches, so toText gives back
 * comments and unknown lines as read, but with "\n" line ends and no byte-order mark. load feeds a
 * file to parse; save writes toText through createFolders and saveFile.
 */
#include "common/IniFile.h"

#include "common/PrivateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <limits>
#include <sys/stat.h>

namespace backupov {

namespace {

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// A missing file gives an empty IniFile whose existed() is false and whose path is kept, so
// setValue then save can create it.
IniFile IniFile::load(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        IniFile ini;
        ini.path_ = path;
        return ini;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw IniError(QStringLiteral("Não foi possível ler o arquivo %1: %2")
                           .arg(path, file.errorString())
                           .toStdString());
    }
    IniFile ini = parse(QString::fromUtf8(file.readAll()), path);
    ini.path_ = path;
    ini.existed_ = true;
    return ini;
}

// `current` carries the last header seen, so entries above any header belong to the section with
// the empty name.
IniFile IniFile::parse(const QString& text, const QString& origin) {
    IniFile ini;
    ini.path_ = origin;
    QString current;
    // A byte-order mark (Notepad writes one) is no part of the first line.
    const QStringList rawLines =
        (text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text).split(QLatin1Char('\n'));
    int number = 0;
    for (QString raw : rawLines) {
        ++number;
        if (raw.endsWith(QLatin1Char('\r'))) {
            raw.chop(1);
        }
        // Splitting "a=1\nb=2\n" gives three pieces, the last empty. Dropping it keeps the line
        // count at two, and toText, which ends every line with "\n", gives back the same text.
        if (number == rawLines.size() && raw.isEmpty()) {
            break; // text ending in a line break
        }
        Line line;
        line.raw = raw;
        line.number = number;
        const QString t = raw.trimmed();
        // The header is tested on the trimmed line, so "  [ Main ]  " names section "Main" and
        // "[]" names the empty section.
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            line.kind = Line::Section;
            current = t.mid(1, t.size() - 2).trimmed();
            line.section = current;
        } else if (!t.isEmpty() && !t.startsWith(QLatin1Char(';')) &&
                   !t.startsWith(QLatin1Char('#')) && t.contains(QLatin1Char('='))) {
            const qsizetype eq = t.indexOf(QLatin1Char('='));
            line.kind = Line::Entry;
            line.section = current;
            // The split is at the first "=", so "a = b=c" gives key "a" and value "b=c". A comment
            // line holding "=" and a line without "=" both stay Other.
            line.key = t.left(eq).trimmed();
            line.value = t.mid(eq + 1).trimmed();
        }
        // Other lines are kept too, each with its 1-based source number. lineOf and firstDuplicate
        // report these numbers; lines added by setValue have number 0.
        ini.lines_.push_back(std::move(line));
    }
    return ini;
}

int IniFile::findSection(const QString& section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind == Line::Section && sameName(lines_[i].section, section)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int IniFile::findEntry(const QString& section, const QString& key) const {
    // The first occurrence wins, as with the Windows profile functions.
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind == Line::Entry && sameName(l.section, section) && sameName(l.key, key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool IniFile::hasSection(const QString& section) const {
    return findSection(section) >= 0;
}

bool IniFile::hasKey(const QString& section, const QString& key) const {
    return findEntry(section, key) >= 0;
}

std::optional<QString> IniFile::value(const QString& section, const QString& key) const {
    const int i = findEntry(section, key);
    if (i < 0) {
        return std::nullopt;
    }
    return lines_[static_cast<size_t>(i)].value;
}

QString IniFile::value(const QString& section, const QString& key, const QString& fallback) const {
    return value(section, key).value_or(fallback);
}

int IniFile::intValue(const QString& section, const QString& key, int fallback) const {
    const auto v = value(section, key);
    if (!v) {
        return fallback;
    }
    // Decimal, or hexadecimal written "$1F" or "0x1F", as the Windows profile readers take it.
    static const QRegularExpression number(
        QStringLiteral("^([+-]?)(?:([0-9]+)|(?:\\$|0[xX])([0-9a-fA-F]+))$"));
    // The value is already trimmed, so " 12 " gives 12. "12abc" fails the pattern and gives the
    // fallback.
    const QRegularExpressionMatch m = number.match(*v);
    if (!m.hasMatch()) {
        return fallback;
    }
    bool ok = false;
    // "$1F" fills group 3 and is read base 16 as 31; "-0x10" gives -16. A magnitude too large for
    // qlonglong sets ok to false, and anything outside int such as "3000000000" gives the
    // fallback.
    const qlonglong magnitude =
        m.capturedLength(2) > 0 ? m.captured(2).toLongLong(&ok) : m.captured(3).toLongLong(&ok, 16);
    const qlonglong n = m.captured(1) == QLatin1String("-") ? -magnitude : magnitude;
    if (!ok || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(n);
}

int IniFile::lineOf(const QString& section, const QString& key) const {
    const int i = findEntry(section, key);
    // Also 0 for a key added by setValue, whose line has no source number.
    return i < 0 ? 0 : lines_[static_cast<size_t>(i)].number;
}

std::optional<IniFile::Duplicate> IniFile::firstDuplicate() const {
    for (size_t j = 0; j < lines_.size(); ++j) {
        const Line& b = lines_[j];
        if (b.kind != Line::Entry) {
            continue;
        }
        const int i = findEntry(b.section, b.key);
        if (i >= 0 && static_cast<size_t>(i) < j) {
            return Duplicate{b.section, b.key, lines_[static_cast<size_t>(i)].number, b.number};
        }
    }
    return std::nullopt;
}

// Same-named headers give one name, spelled as at its first appearance.
QStringList IniFile::sections() const {
    QStringList out;
    for (const Line& l : lines_) {
        if (l.kind == Line::Section && !out.contains(l.section, Qt::CaseInsensitive)) {
            out << l.section;
        }
    }
    return out;
}

QStringList IniFile::keys(const QString& section) const {
    QStringList out;
    for (const Line& l : lines_) {
        if (l.kind == Line::Entry && sameName(l.section, section) &&
            !out.contains(l.key, Qt::CaseInsensitive)) {
            out << l.key;
        }
    }
    return out;
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
    const int i = findEntry(section, key);
    if (i >= 0) {
        // Only the first occurrence is changed. Its raw text becomes key=value without the
        // original spacing, and the key keeps the file's spelling.
        Line& l = lines_[static_cast<size_t>(i)];
        l.value = value;
        l.raw = l.key + QLatin1Char('=') + value;
        return;
    }
    Line entry;
    entry.kind = Line::Entry;
    entry.section = section;
    entry.key = key;
    entry.value = value;
    entry.raw = key + QLatin1Char('=') + value;

    int s = findSection(section);
    if (s < 0) {
        // A new section is appended at the end, after a blank line unless the last line is already
        // blank.
        if (!lines_.empty() && !lines_.back().raw.trimmed().isEmpty()) {
            lines_.push_back(Line{});
        }
        Line header;
        header.kind = Line::Section;
        header.section = section;
        header.raw = QLatin1Char('[') + section + QLatin1Char(']');
        lines_.push_back(header);
        lines_.push_back(entry);
        return;
    }
    // After the last entry of that section (or its header).
    size_t at = static_cast<size_t>(s) + 1;
    // Only the first section of that name is searched: the scan stops at the next header. Comments
    // after the section's last entry stay below the new one.
    for (size_t j = at; j < lines_.size(); ++j) {
        if (lines_[j].kind == Line::Section) {
            break;
        }
        if (lines_[j].kind == Line::Entry) {
            at = j + 1;
        }
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

QString IniFile::toText() const {
    QString out;
    for (const Line& l : lines_) {
        out += l.raw;
        out += QLatin1Char('\n');
    }
    return out;
}

void IniFile::save(const QString& path, unsigned permissions) const {
    const QFileInfo info(path);
    QString erro;
    if (!createFolders(info.absolutePath(), ModoPastaPrivada, &erro)) {
        throw IniError(QStringLiteral("Não foi possível criar a pasta %1: %2")
                           .arg(info.absolutePath(), erro)
                           .toStdString());
    }
    // The file has its mode from its creation, so a secret never sits in a readable file.
    if (!saveFile(path, toText().toUtf8(), static_cast<mode_t>(permissions), &erro)) {
        throw IniError(QStringLiteral("Não foi possível gravar o arquivo %1: %2")
                           .arg(path, erro)
                           .toStdString());
    }
}

} // namespace backupov
