// Fuzz target: backupov::DecodificaSenha (stored text read from the central and local
// databases) and its inverse CodificaSenha.
//
// Invariants:
// - the input as UTF-8 text decodes to floor(5k/8) characters, k the number of its
//   characters that are symbols of the table, each of code 0 to 255, and the same as the
//   input with every other character removed;
// - the input bytes as Latin-1 text (codes 0 to 255) encode to ceil(8n/5) symbols of the
//   table and decode back to the same text.

#include "FuzzCheck.h"
#include "common/CodificaSenha.h"

using backupov::CodificaSenha;
using backupov::DecodificaSenha;
using namespace backupov::fuzz;

namespace {

const QString Table = QStringLiteral("R7KQ2ZDX9AJ0SHU4VC1OGLT8IEM3FB65");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString stored = decodeUtf8(data, size);
    QString symbols;
    for (const QChar c : stored) {
        if (Table.contains(c)) {
            symbols += c;
        }
    }
    const QString decoded = DecodificaSenha(stored);
    require(decoded.size() == symbols.size() * 5 / 8, "decoded length is not floor(5k/8)", stored);
    for (const QChar c : decoded) {
        require(c.unicode() <= 0xFF, "a decoded code above 255", stored);
    }
    requireEqual(DecodificaSenha(symbols), decoded,
                 "characters outside the table change the decoded text");

    const QString plain =
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString encoded = CodificaSenha(plain);
    require(encoded.size() == (plain.size() * 8 + 4) / 5, "encoded length is not ceil(8n/5)",
            plain);
    for (const QChar c : encoded) {
        require(Table.contains(c), "an encoded character outside the table", encoded);
    }
    requireEqual(DecodificaSenha(encoded), plain, "the encoded text does not decode back");
    return 0;
}
