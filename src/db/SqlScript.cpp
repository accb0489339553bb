#include "db/SqlScript.h"

#include "db/DbError.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace backupov::db {

namespace {

// The text without its -- and /* */ comments (those outside literals), each comment
// replaced by a blank.
QString withoutComments(QStringView s) {
    QString out;
    out.reserve(s.size());
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n) {
        const QChar c = s[i];
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            qsizetype j = i + 1;
            while (j < n && s[j] != c) {
                ++j;
            }
            out += s.mid(i, std::min(j + 1, n) - i);
            i = j + 1;
        } else if (s.mid(i).startsWith(u"--")) {
            while (i < n && s[i] != QLatin1Char('\n')) {
                ++i;
            }
            out += QLatin1Char(' ');
        } else if (s.mid(i).startsWith(u"/*")) {
            const qsizetype end = s.indexOf(u"*/", i + 2);
            i = end < 0 ? n : end + 2;
            out += QLatin1Char(' ');
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace

QString TextoTamanho(qint64 bytes) {
    const QLocale pt(QLocale::Portuguese, QLocale::Brazil);
    return QStringLiteral("%1 MiB (%2 bytes)")
        .arg(pt.toString(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1))
        .arg(bytes);
}

QStringList splitSqlScript(const QString& script) {
    static const QRegularExpression setTerm(
        QStringLiteral("^\\s*SET\\s+TERM\\s+(\\S+)\\s*(\\S*)\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const QStringView texto(script);
    QStringList out;
    QString terminator = QStringLiteral(";");
    const qsizetype n = texto.size();
    qsizetype i = 0;
    // The statement under way is the script's text from `inicio` to its terminator: it is
    // looked at where it lies, and copied once, when it is taken.
    qsizetype inicio = 0;
    int linha = 1;
    int linhaInicio = 1;  // of its first character that is not a blank
    bool semTexto = true; // nothing but blanks in it yet

    auto finish = [&](qsizetype fim) {
        const QStringView text = texto.mid(inicio, fim - inicio);
        if (text.size() > TamanhoMaximoComando) {
            throw DbError(QStringLiteral("O comando da linha %1 tem %2, mais que os 10 MiB que o "
                                         "servidor aceita")
                              .arg(linhaInicio)
                              .arg(TextoTamanho(text.size())));
        }
        const QString code = withoutComments(text).trimmed();
        if (code.isEmpty()) {
            return;
        }
        const QRegularExpressionMatch m = setTerm.match(code);
        if (m.hasMatch()) {
            terminator = m.captured(1);
            return;
        }
        out << text.trimmed().toString();
    };
    // Steps from `i` to `fim`, counting the lines passed.
    const auto avanca = [&](qsizetype fim) {
        linha += static_cast<int>(texto.mid(i, fim - i).count(u'\n'));
        i = fim;
    };

    while (i < n) {
        const QChar c = texto[i];
        if (semTexto && !c.isSpace()) {
            semTexto = false;
            linhaInicio = linha;
        }
        const QStringView aqui = texto.mid(i);
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // A literal; a doubled quote stays inside it.
            qsizetype j = i + 1;
            while (j < n) {
                if (texto[j] == c) {
                    if (j + 1 < n && texto[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            avanca(std::min(j + 1, n));
        } else if (aqui.startsWith(u"--")) {
            const qsizetype end = texto.indexOf(QLatin1Char('\n'), i);
            avanca(end < 0 ? n : end);
        } else if (aqui.startsWith(u"/*")) {
            const qsizetype end = texto.indexOf(u"*/", i + 2);
            avanca(end < 0 ? n : end + 2);
        } else if (aqui.startsWith(terminator)) {
            // "SET TERM ^ ;" ends with the old terminator, like any statement; finish()
            // may change the terminator, so step over the one that matched here.
            const qsizetype matched = terminator.size();
            finish(i);
            avanca(i + matched);
            inicio = i;
            semTexto = true;
        } else {
            if (c == QLatin1Char('\n')) {
                ++linha;
            }
            ++i;
        }
    }
    finish(n);
    return out;
}

} // namespace backupov::db
