// Fuzz target: backupov::parseDadosIni (the lines of dados.ini: code "|" location).
//
// Invariants: it returns or throws backupov::ConfigError, nothing else. It throws exactly
// when a line that is not blank has no whole-number code before its first "|", and then
// names the file and the first such line. Otherwise every line that is not blank gives
// one entry, in order, with its line number, its code and everything after the first
// "|" unchanged (only the "\r" of a CRLF line break removed).

#include "FuzzCheck.h"
#include "config/ConfigStore.h"

#include <exception>
#include <optional>
#include <vector>

using namespace backupov::fuzz;

namespace {

struct Expected {
    int codigo = 0;
    QString local;
    int linha = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = decodeUtf8(data, size);
    const QString origin = QStringLiteral("/fuzz/dados.ini");

    // What the file says, worked out here line by line.
    std::vector<Expected> expected;
    std::optional<int> firstBadLine;
    const QStringList lines = textLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const int number = static_cast<int>(i + 1);
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        int codigo = 0;
        if (bar < 0 || !wholeNumber(line.left(bar).trimmed(), codigo)) {
            firstBadLine = number;
            break;
        }
        expected.push_back(Expected{codigo, line.mid(bar + 1), number});
    }

    std::vector<backupov::EntradaExtra> entries;
    try {
        entries = backupov::parseDadosIni(text, origin);
    } catch (const backupov::ConfigError& e) {
        const QString message = e.message();
        require(firstBadLine.has_value(), "ConfigError for a file whose codes are all numbers",
                message);
        require(message.contains(origin), "the ConfigError message does not name the file",
                message);
        require(message.contains(QString::number(*firstBadLine)),
                "the ConfigError message does not name the first bad line", message);
        return 0;
    } catch (const std::exception& e) {
        fail("parseDadosIni threw something other than ConfigError", QString::fromUtf8(e.what()));
    } catch (...) {
        fail("parseDadosIni threw something other than ConfigError");
    }

    require(!firstBadLine.has_value(), "no ConfigError for a line without a whole-number code",
            lines.value(firstBadLine.value_or(1) - 1));
    require(entries.size() == expected.size(), "not one entry per line that is not blank");
    for (size_t i = 0; i < entries.size(); ++i) {
        const backupov::EntradaExtra& got = entries[i];
        const Expected& want = expected[i];
        require(got.linha == want.linha, "an entry has the wrong line number",
                QString::number(got.linha));
        require(got.codigo == want.codigo, "an entry has the wrong code",
                QString::number(got.codigo));
        requireEqual(got.local, want.local, "an entry's location is not the text after '|'");
    }
    return 0;
}
