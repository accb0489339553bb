// Fuzz target: the application server's replies as the client reads them: the envelope
// cut by position (ValorString, ValorSimples, ValorBooleano, ValorNumero,
// ValorStringAninhada), HexToStr, CampoSeparado, the argument codec, the "ultimoAcesso"
// clock value (LeDataUltimoAcesso, RelogioSincronizado), the "PropertsFile" value, and a
// file block's reply as raw bytes (ValorStringBruto, DownloadArquivo::DecodificaBlocoNoLugar).
//
// Invariants: nothing throws or crashes. Each cut is a trimmed piece of the input and a
// value wrapped in its envelope cuts back to itself. HexToStr gives empty text exactly
// when the input has a character that is not a hex digit, and otherwise one character
// (0..255) per pair that re-encodes to the input. Fields joined again with their separator
// give the input. E(x) holds no "/" and decodes to x's ASCII form. A clock value that
// reads as a date gives back its digits; the synchronised clock is never before the local
// clock and is either it or the server time plus one second. A "PropertsFile" date gives
// back its 14 digits, and a block count its digits. A block's raw value is the text
// value's Latin-1 form, and the in-place decoding of any bytes gives what the text decoder
// gives for them, or both refuse them.

#include "FuzzCheck.h"
#include "appserver/DownloadArquivo.h"
#include "appserver/Protocol.h"
#include "platform/HttpGet.h"

#include <QDateTime>

using namespace backupov;
using namespace backupov::fuzz;

namespace {

bool isHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool allDigits(const QString& text) {
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

void checkCuts(const QString& text) {
    const struct {
        QString value;
        qsizetype leading;
        qsizetype trailing;
        const char* name;
    } cuts[] = {
        {ValorString(text), 12, 3, "ValorString"},
        {ValorSimples(text), 11, 2, "ValorSimples"},
        {ValorStringAninhada(text), 13, 4, "ValorStringAninhada"},
    };
    for (const auto& cut : cuts) {
        require(cut.value == cut.value.trimmed(), "a cut value is not trimmed", cut.value);
        if (text.size() <= cut.leading + cut.trailing) {
            require(cut.value.isEmpty(), "a short reply gave a value", text);
        } else {
            const QString middle = text.mid(cut.leading, text.size() - cut.leading - cut.trailing);
            requireEqual(cut.value, middle.trimmed(), cut.name);
        }
    }
    require(ValorBooleano(text) == (ValorSimples(text).toUpper() == QLatin1String("TRUE")),
            "ValorBooleano is not ValorSimples == TRUE", text);
    const std::optional<int> n = NumeroInteiro(ValorSimples(text));
    require(ValorNumero(text) == n.value_or(0), "ValorNumero is not the whole number", text);

    // The input as a value inside each envelope.
    requireEqual(ValorString(QStringLiteral("{\"result\":[\"") + text + QStringLiteral("\"]}")),
                 text.trimmed(), "string envelope");
    requireEqual(ValorSimples(QStringLiteral("{\"result\":[") + text + QStringLiteral("]}")),
                 text.trimmed(), "boolean/number envelope");
    requireEqual(
        ValorStringAninhada(QStringLiteral("{\"result\":[[\"") + text + QStringLiteral("\"]]}")),
        text.trimmed(), "nested string envelope");
}

void checkHex(const QString& text) {
    const QString decoded = HexToStr(text);
    bool valid = true;
    for (const QChar c : text) {
        valid = valid && isHexDigit(c);
    }
    if (!valid) {
        require(decoded.isEmpty(), "HexToStr of a non-hex text is not empty", text);
        return;
    }
    require(decoded.size() == (text.size() + 1) / 2, "HexToStr length", text);
    QString again;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const int code = decoded[i].unicode();
        require(code <= 255, "HexToStr gave a code above 255", text);
        const bool single = i == decoded.size() - 1 && text.size() % 2 == 1;
        require(!single || code < 16, "an odd last digit gave more than one digit's value", text);
        again += QStringLiteral("%1").arg(code, single ? 1 : 2, 16, QLatin1Char('0'));
    }
    requireEqual(again.toUpper(), text.toUpper(), "HexToStr does not re-encode to its input");
}

void checkFields(const QString& text) {
    for (const QChar sep : {QLatin1Char(';'), QLatin1Char('.'), QLatin1Char('|')}) {
        const int count = static_cast<int>(text.count(sep)) + 1;
        QStringList fields;
        for (int i = 0; i < count; ++i) {
            const QString field = CampoSeparado(text, sep, i);
            require(!field.contains(sep), "a field holds its separator", field);
            fields << field;
        }
        requireEqual(fields.join(sep), text, "fields do not join back to the text");
        require(CampoSeparado(text, sep, count).isEmpty(), "a field past the end", text);
    }
}

void checkCodec(const QString& text) {
    const QString encoded = EncoderBase64(text);
    require(!encoded.contains(QLatin1Char('/')), "E(x) holds a \"/\"", encoded);
    requireEqual(DecoderBase64(encoded), QString::fromLatin1(ParaAscii(text)),
                 "E(x) does not decode to x's ASCII form");
    // Decoding any text never fails and gives ASCII only.
    for (const QChar c : DecoderBase64(text)) {
        require(c.unicode() < 128, "decoded text is not ASCII", text);
    }
}

void checkClock(const QString& text) {
    const QDateTime server = LeDataUltimoAcesso(text);
    if (server.isValid()) {
        const auto part = [&](qsizetype from, qsizetype size, int value) {
            const QString digits = text.mid(from, size);
            if (!digits.isEmpty() && allDigits(digits)) {
                require(digits.toInt() == value, "a clock part was misread", text);
            } else {
                require(value == 0, "a clock part that is not a number is not 0", text);
            }
        };
        part(0, 2, server.date().day());
        part(2, 2, server.date().month());
        part(4, 4, server.date().year());
        part(8, 2, server.time().hour());
        part(10, 2, server.time().minute());
        part(12, 2, server.time().second());
        require(server.time().msec() == 0, "the server time has milliseconds", text);
    }
    const QString format = QStringLiteral("yyyyMMddhhmmsszzz");
    for (const QDateTime& local : {QDateTime(QDate(2024, 5, 10), QTime(10, 0, 0, 500)),
                                   QDateTime(QDate(1990, 1, 1), QTime(0, 0)),
                                   QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59, 999))}) {
        const QDateTime now = RelogioSincronizado(local, text);
        require(now.toString(format) >= local.toString(format),
                "the synchronised clock is before the local clock", text);
        if (now != local) {
            require(server.isValid(), "the clock moved without a server time", text);
            require(now == server.addSecs(1), "the clock is not server time plus one second", text);
        }
    }
}

void checkProperties(const QString& text) {
    const PropriedadesArquivo p = LePropertsFile(text);
    if (p.data.isValid()) {
        const QString head = text.left(14);
        require(allDigits(head), "a date read from non-digits", text);
        if (head.size() == 14 && allDigits(head)) {
            requireEqual(p.data.toString(QStringLiteral("yyyyMMddhhmmss")), head,
                         "the PropertsFile date was misread");
        }
    }
    if (p.blocos) {
        const QString tail = text.mid(15);
        require(!tail.isEmpty() && allDigits(tail), "a block count read from non-digits", text);
        qsizetype zeros = 0;
        while (zeros < tail.size() - 1 && tail[zeros] == QLatin1Char('0')) {
            ++zeros;
        }
        requireEqual(QString::number(*p.blocos), tail.mid(zeros), "the block count was misread");
    }
}

void checkBlock(const QByteArray& raw) {
    const QByteArray tipo = QByteArrayLiteral("application/json; charset=utf-8");
    const QByteArray bruto = ValorStringBruto(raw, tipo);
    const QString texto = ValorString(DecodificaCorpo(raw, tipo));
    requireEqual(QString::fromLatin1(bruto), QString::fromLatin1(texto.toLatin1()),
                 "the raw value differs from the text value");
    for (const QByteArray& digitos : {raw, bruto}) {
        QByteArray noLugar = digitos;
        const bool ok = DownloadArquivo::DecodificaBlocoNoLugar(noLugar);
        const std::optional<QByteArray> referencia =
            DownloadArquivo::DecodificaBloco(QString::fromLatin1(digitos));
        require(ok == referencia.has_value(), "the two block decoders disagree on refusing",
                QString::fromLatin1(digitos));
        if (ok) {
            require(noLugar == *referencia, "the two block decoders give different bytes",
                    QString::fromLatin1(digitos));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = decodeUtf8(data, size);
    checkBlock(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    checkCuts(text);
    checkHex(text);
    checkHex(ValorString(text));
    checkFields(text);
    checkCodec(text);
    checkClock(text);
    checkClock(ValorString(text));
    checkProperties(text);
    checkProperties(ValorString(text));
    return 0;
}
