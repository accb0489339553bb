// Fuzz target: backupov::localNoIniCliente (a system's database location in the
// application-server client INI lines).
//
// Invariants: it returns or throws backupov::ConfigError, nothing else. The result is
// the text after "=" of the last line whose text before its first "=" is, trimmed, the
// code in decimal, trimmed and with every "|3" removed; empty when no line matches.
// Adding a line for another code changes nothing; adding a line for the code wins.

#include "FuzzCheck.h"
#include "config/ConfigStore.h"

#include <exception>
#include <optional>

using namespace backupov::fuzz;

namespace {

// Worked out here from the lines, independently of the code under test.
QString expectedLocation(const QStringList& lines, int codigo) {
    const QString code = QString::number(codigo);
    std::optional<QString> found;
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0 && line.left(eq).trimmed() == code) {
            found = line.mid(eq + 1).trimmed();
        }
    }
    if (!found) {
        return QString();
    }
    QString out;
    const QString& s = *found;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('|') && i + 1 < s.size() && s[i + 1] == QLatin1Char('3')) {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

std::optional<QString> lookUp(const QStringList& lines, int codigo) {
    try {
        return backupov::localNoIniCliente(lines, codigo);
    } catch (const backupov::ConfigError&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        fail("localNoIniCliente threw something other than ConfigError",
             QString::fromUtf8(e.what()));
    } catch (...) {
        fail("localNoIniCliente threw something other than ConfigError");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = decodeUtf8(data, size);
    const QStringList lines = text.split(QLatin1Char('\n'));

    // The codes the lines name, and a few fixed ones.
    QList<int> codes = {0, 1, 3, 8, -1};
    for (const QString& line : lines) {
        int codigo = 0;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0 && wholeNumber(line.left(eq).trimmed(), codigo) && !codes.contains(codigo)) {
            codes << codigo;
        }
        if (codes.size() >= 12) {
            break;
        }
    }

    for (const int codigo : codes) {
        const std::optional<QString> got = lookUp(lines, codigo);
        if (!got) {
            continue;
        }
        requireEqual(*got, expectedLocation(lines, codigo),
                     "not the location of the last line for the code");

        const QString other = QString::number(codigo == 7 ? 8 : 7);
        QStringList more = lines;
        more << other + QStringLiteral(" = outro|3");
        if (const auto again = lookUp(more, codigo)) {
            requireEqual(*again, *got, "a line for another code changed the result");
        }
        more << QStringLiteral(" ") + QString::number(codigo) +
                    QStringLiteral("\t=  srv/3050:D:\\NOVO|3.FDB |3\r");
        if (const auto last = lookUp(more, codigo)) {
            requireEqual(*last, QStringLiteral("srv/3050:D:\\NOVO.FDB "),
                         "the last line for the code does not win");
        }
    }
    return 0;
}
