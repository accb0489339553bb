/*
 * Converts between bytes in the Windows ANSI code page and QString one element for one, so the
 * output is always as long as the input; both directions use the same 32-entry table for the range
 * 0x80..0x9F and treat every other value as Latin-1.
 */
#include "common/AnsiCodePage.h"

#include <array>

namespace backupov {

namespace {

// Windows-1252 bytes 0x80..0x9F; 0 where the code page defines no character.
constexpr std::array<char16_t, 32> Faixa80 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

} // namespace

QString DecodificaAnsi(QByteArrayView bytes) {
    // Sized up front and written by index, because each byte yields exactly one UTF-16 unit.
    QString texto(bytes.size(), Qt::Uninitialized);
    QChar* saida = texto.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        char16_t c = b;
        // A zero entry falls through, so the byte keeps its own value as a control character.
        if (b >= 0x80 && b <= 0x9F && Faixa80[b - 0x80] != 0) {
            c = Faixa80[b - 0x80];
        }
        saida[i] = QChar(c);
    }
    return texto;
}

QByteArray CodificaAnsi(QStringView texto) {
    QByteArray bytes(texto.size(), Qt::Uninitialized);
    char* saida = bytes.data();
    for (qsizetype i = 0; i < texto.size(); ++i) {
        const char16_t c = texto[i].unicode();
        char b = '?';
        // Latin-1 values outside 0x80..0x9F map straight to their byte; a character in 0x80..0x9F
        // whose table entry is defined becomes "?", since its byte stands for something else.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            b = static_cast<char>(c);
        } else if (c >= 0x80 && c <= 0x9F) {
            // Only the undefined bytes map back to themselves.
            if (Faixa80[c - 0x80] == 0) {
                b = static_cast<char>(c);
            }
        } else {
            // Anything else is looked up in the table: a match at index k gives byte 0x80 + k, and
            // no match leaves "?", so each UTF-16 surrogate of a character beyond the BMP gives
            // its own "?".
            for (int k = 0; k < 32; ++k) {
                if (Faixa80[static_cast<std::size_t>(k)] == c) {
                    b = static_cast<char>(0x80 + k);
                    break;
                }
            }
        }
        saida[i] = b;
    }
    return bytes;
}

} // namespace backupov
