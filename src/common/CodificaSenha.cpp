/*
 * Encodes text into a 32-symbol alphabet at five bits per symbol and decodes it back; each
 * character contributes eight bits, so a round trip keeps only codes up to 0xFF.
 */
#include "common/CodificaSenha.h"

#include <QLatin1StringView>

namespace backupov {

namespace {

constexpr QLatin1StringView Simbolos("R7KQ2ZDX9AJ0SHU4VC1OGLT8IEM3FB65");

// A character's code cut to the first (most significant) 8 digits of its binary form.
unsigned oitoDigitos(char16_t codigo) {
    // Higher codes are shifted right until they fit, e.g. 0x100 becomes 0x80.
    unsigned valor = codigo;
    while (valor > 0xFFu) {
        valor >>= 1;
    }
    return valor;
}

} // namespace

QString CodificaSenha(const QString& texto) {
    QString saida;
    // Ceiling of 8n/5: three characters give 24 bits, hence five symbols.
    saida.reserve((texto.size() * 8 + 4) / 5);
    unsigned bits = 0; // pending digits, lowest `quantos` bits
    int quantos = 0;
    for (const QChar c : texto) {
        bits = (bits << 8) | oitoDigitos(c.unicode());
        quantos += 8;
        while (quantos >= 5) {
            quantos -= 5;
            // Emits the top five pending bits: "A" (0x41) gives index 8 and leaves the three bits
            // 001.
            saida += Simbolos[(bits >> quantos) & 0x1Fu];
        }
        // Keeps only the unsent bits, so the accumulator stays below 2^12 and cannot overflow.
        bits &= (1u << quantos) - 1u;
    }
    if (quantos > 0) {
        // Leftover bits are padded with zeros on the right: for "A", 001 becomes 00100, index 4.
        saida += Simbolos[(bits << (5 - quantos)) & 0x1Fu];
    }
    return saida;
}

QString DecodificaSenha(const QString& texto) {
    QString saida;
    saida.reserve(texto.size() * 5 / 8);
    unsigned bits = 0;
    int quantos = 0;
    for (const QChar c : texto) {
        const qsizetype posicao = Simbolos.indexOf(c, 0, Qt::CaseSensitive);
        // Characters outside the alphabet are skipped.
        if (posicao < 0) {
            continue;
        }
        bits = (bits << 5) | static_cast<unsigned>(posicao);
        quantos += 5;
        // One character per eight bits; up to seven trailing bits, such as the encoder's padding,
        // are dropped.
        if (quantos >= 8) {
            quantos -= 8;
            saida += QChar(static_cast<char16_t>((bits >> quantos) & 0xFFu));
        }
        bits &= (1u << quantos) - 1u;
    }
    return saida;
}

} // namespace backupov
