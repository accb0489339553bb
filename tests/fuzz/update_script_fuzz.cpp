// Fuzz target: the update script language of the database updater (AnalisaLinha,
// InicioComando, NovoTerminador and the statement splitter SeparadorComandos), fed as the
// executor feeds them: the input is a script file in the ANSI code page, read line by line.
//
// Invariants:
// - AnalisaLinha's end position lies within the line, and the line holds the terminator
//   just before it; the kept text then ends with the terminator;
// - on a line without "--", "/*", "*/" and quotes, scanned outside comments and strings,
//   the kept text is the line up to and with the terminator (the whole line without one);
// - the statement head is at most 40 characters;
// - every statement's text is its lines each followed by CR LF; under the default
//   terminator no line of it is blank;
// - a script without block comments or SET TERM statements, written back from its statements (each
//   followed by ";"), splits into the same statements again.

#include "FuzzCheck.h"
#include "common/AnsiCodePage.h"
#include "updater/ScriptExecutor.h"

using namespace backupov;
using namespace backupov::fuzz;

namespace {

bool blank(const QString& s) {
    for (const QChar c : s) {
        if (c.unicode() > u' ') {
            return false;
        }
    }
    return true;
}

QStringList linesOf(const QByteArray& bytes) {
    QStringList lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        const bool last = end < 0;
        if (last) {
            end = bytes.size();
        }
        QByteArray line = bytes.mid(start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines << DecodificaAnsi(line);
        start = end + 1;
    }
    return lines;
}

struct Statement {
    QString text;
    QString terminator;
};

// The statements of a script, SET TERM handled as the executor does; stops at an
// invalid terminator.
std::vector<Statement> split(const QStringList& lines, bool* setTerm = nullptr) {
    SeparadorComandos s;
    std::vector<Statement> out;
    bool stop = false;
    for (const QString& line : lines) {
        s.linha(
            line,
            [&] {
                const QString head = InicioComando(s.buffer(), 40, s.terminador());
                require(head.size() <= 40, "a statement head longer than 40", head);
                const QString text = s.textoComando();
                QString joined;
                for (const QString& l : s.buffer()) {
                    joined += l + QStringLiteral("\r\n");
                    if (s.terminador() == s.terminadorPadrao()) {
                        require(!blank(l), "a blank line in a statement under ';'", text);
                    }
                }
                requireEqual(text, joined, "the statement text is not its lines with CR LF");
                out.push_back({text, s.terminador()});
                QString key = head.toUpper();
                key.remove(QLatin1Char(' ')).remove(QLatin1Char('\t'));
                if (key.startsWith(QLatin1String("SETTERM"))) {
                    if (setTerm != nullptr) {
                        *setTerm = true;
                    }
                    const QString t = NovoTerminador(head.toUpper());
                    if (t.isEmpty()) {
                        stop = true;
                    } else {
                        s.setTerminador(t);
                    }
                }
            },
            [&] { return stop; });
        if (stop) {
            break;
        }
    }
    return out;
}

void checkScanner(const QString& line) {
    for (const QString& t : {QStringLiteral(";"), QStringLiteral("^"), QStringLiteral("GO")}) {
        for (int flags = 0; flags < 4; ++flags) {
            bool comment = (flags & 1) != 0;
            bool string = (flags & 2) != 0;
            QString kept;
            const int end = AnalisaLinha(line, t, comment, string, kept);
            require(end >= 0 && end <= line.size(), "terminator end outside the line", line);
            if (end > 0) {
                require(line.mid(end - t.size(), t.size()) == t,
                        "the line does not hold the terminator before its end", line);
                require(kept.endsWith(t), "kept text without the terminator", kept);
            }
            require(kept.size() <= line.size(), "kept text longer than the line", line);
            if (flags == 0 && !line.contains(QLatin1String("--")) &&
                !line.contains(QLatin1String("/*")) && !line.contains(QLatin1String("*/")) &&
                !line.contains(QLatin1Char('\''))) {
                requireEqual(kept, end > 0 ? line.left(end) : line, "plain line not kept as it is");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QStringList lines = linesOf(bytes);
    for (const QString& line : lines) {
        checkScanner(line);
    }
    bool setTerm = false;
    const std::vector<Statement> statements = split(lines, &setTerm);

    const QString script = DecodificaAnsi(bytes);
    if (!setTerm && !script.contains(QLatin1String("/*")) &&
        !script.contains(QLatin1String("*/"))) {
        QStringList again;
        for (const Statement& s : statements) {
            QString text = s.text;
            text.chop(2);
            again << (text + QLatin1Char(';')).split(QStringLiteral("\r\n"));
        }
        const std::vector<Statement> second = split(again);
        QStringList a;
        QStringList b;
        for (const Statement& s : statements) {
            a << s.text;
        }
        for (const Statement& s : second) {
            b << s.text;
        }
        requireEqual(b, a, "the statements written back split differently");
    }
    return 0;
}
