#include "common/CodificaSenha.h"

#include <QRandomGenerator>
#include <QString>
#include <gtest/gtest.h>
#include <string>

using backupov::CodificaSenha;
using backupov::DecodificaSenha;

namespace {

// Symbol table, position: 0 R, 1 7, 2 K, 3 Q, 4 2, 5 Z, 6 D, 7 X, 8 9, 9 A, 10 J, 11 0,
// 12 S, 13 H, 14 U, 15 4, 16 V, 17 C, 18 1, 19 O, 20 G, 21 L, 22 T, 23 8, 24 I, 25 E,
// 26 M, 27 3, 28 F, 29 B, 30 6, 31 5.
//
// Derivations by hand:
//
// "abc": a = 97 = 01100001, b = 98 = 01100010, c = 99 = 01100011.
//   joined: 011000010110001001100011 (24 digits)
//   groups: 01100 00101 10001 00110 0011+0
//         = 12    5     17    6     6      -> S Z C D D = "SZCDD"
//
// "A" (short last group of 3 digits): A = 65 = 01000001.
//   groups: 01000 001+00 = 8 4 -> "92"
//
// "ab" (short last group of 1 digit): 01100001 01100010
//   groups: 01100 00101 10001 0+0000 = 12 5 17 0 -> "SZCR"
//
// "\xff\xff" (all ones, last group of 1 digit): 16 ones
//   groups: 11111 11111 11111 1+0000 = 31 31 31 16 -> "555V"
//
// "\0" (zero): 00000000 -> 00000 000+00 = 0 0 -> "RR"
//
// U+0101 (257 = 100000001, 9 digits): keeps the first 8, 10000000 = 128, the same as
//   U+0080: 10000 000+00 = 16 0 -> "VR"
// U+20AC (8364 = 10000010101100): first 8 digits 10000010 = 130:
//   10000 010+00 = 16 8 -> "V9"
struct Vector {
    const char* name;
    QString plain;
    QString encoded;
};

class CodificaSenhaVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(CodificaSenhaVectors, EncodesToTheDerivedSymbols) {
    EXPECT_EQ(CodificaSenha(GetParam().plain), GetParam().encoded);
}

TEST_P(CodificaSenhaVectors, DecodesBackToTheText) {
    EXPECT_EQ(DecodificaSenha(GetParam().encoded), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    HandDerived, CodificaSenhaVectors,
    ::testing::Values(Vector{"abc", QStringLiteral("abc"), QStringLiteral("SZCDD")},
                      Vector{"A", QStringLiteral("A"), QStringLiteral("92")},
                      Vector{"ab", QStringLiteral("ab"), QStringLiteral("SZCR")},
                      Vector{"ffff", QString(2, QChar(0xFF)), QStringLiteral("555V")},
                      Vector{"zero", QString(1, QChar(0)), QStringLiteral("RR")},
                      Vector{"empty", QString(), QString()}),
    [](const ::testing::TestParamInfo<Vector>& p) { return std::string(p.param.name); });

// The "abc" example in positions: 12, 5, 17, 6, 6.
TEST(CodificaSenha, AbcGivesTheSymbolsAtPositions12_5_17_6_6) {
    const QString table = QStringLiteral("R7KQ2ZDX9AJ0SHU4VC1OGLT8IEM3FB65");
    QString expected;
    for (const int p : {12, 5, 17, 6, 6}) {
        expected += table[p];
    }
    EXPECT_EQ(CodificaSenha(QStringLiteral("abc")), expected);
}

// 8 digits per character, 5 per symbol, no fill symbols.
TEST(CodificaSenha, GivesOneSymbolPerFiveDigitsRoundedUp) {
    for (int n = 0; n <= 12; ++n) {
        EXPECT_EQ(CodificaSenha(QString(n, QLatin1Char('x'))).size(), (8 * n + 4) / 5) << n;
    }
}

TEST(CodificaSenha, EveryCode0To255RoundTrips) {
    QString all;
    for (int code = 0; code <= 255; ++code) {
        const QString one(1, QChar(static_cast<char16_t>(code)));
        EXPECT_EQ(DecodificaSenha(CodificaSenha(one)), one) << code;
        all += one;
    }
    EXPECT_EQ(DecodificaSenha(CodificaSenha(all)), all);
}

TEST(CodificaSenha, RandomTextsRoundTrip) {
    QRandomGenerator random(20261213);
    for (int i = 0; i < 500; ++i) {
        QString text;
        const int length = static_cast<int>(random.bounded(0, 64));
        for (int k = 0; k < length; ++k) {
            text += QChar(static_cast<char16_t>(random.bounded(0, 256)));
        }
        EXPECT_EQ(DecodificaSenha(CodificaSenha(text)), text);
    }
}

// A code above 255 keeps the first 8 digits of its binary form.
struct WideCase {
    char16_t code;
    char16_t keptAs;
    const char* encoded;
};

TEST(CodificaSenha, CodeAbove255KeepsItsFirstEightDigits) {
    const WideCase cases[] = {
        {0x0101, 0x80, "VR"}, // 1 0000 0001 -> 1000 0000: 10000 000+00 = 16 0
        {0x0100, 0x80, "VR"}, // 1 0000 0000 -> 1000 0000
        {0x01FF, 0xFF, "5F"}, // 1 1111 1111 -> 1111 1111: 11111 111+00 = 31 28
        {0x20AC, 0x82, "V9"}, // 10 0000 1010 1100 -> 1000 0010: 10000 010+00 = 16 8
        {0xFFFF, 0xFF, "5F"}, // sixteen ones -> 1111 1111
    };
    for (const WideCase& c : cases) {
        const QString wide(1, QChar(c.code));
        EXPECT_EQ(CodificaSenha(wide), QLatin1String(c.encoded)) << static_cast<int>(c.code);
        EXPECT_EQ(DecodificaSenha(CodificaSenha(wide)), QString(1, QChar(c.keptAs)))
            << static_cast<int>(c.code);
    }
}

// Malformed stored text: characters outside the table are skipped, leftover digits
// dropped; decoding never fails.
struct MalformedCase {
    const char* name;
    QString stored;
    QString decoded;
};

TEST(DecodificaSenha, MalformedInput) {
    const MalformedCase cases[] = {
        {"one symbol: 5 digits, dropped", QStringLiteral("S"), QString()},
        {"lowercase is not in the table", QStringLiteral("szcdd"), QString()},
        {"blanks and line breaks skipped", QStringLiteral(" SZ\nCD\r\nD "), QStringLiteral("abc")},
        {"fill symbols skipped", QStringLiteral("SZCDD=="), QStringLiteral("abc")},
        {"non-Latin characters skipped", QStringLiteral("S\u00e9ZC\u20acDD"),
         QStringLiteral("abc")},
        {"extra symbol: 3 digits left, dropped", QStringLiteral("SZCDDR"), QStringLiteral("abc")},
        {"only foreign characters", QStringLiteral("#!?*"), QString()},
        // 5 symbols of value 31 give 25 ones: three characters 255, 1 digit dropped.
        {"all ones", QStringLiteral("55555"), QString(3, QChar(0xFF))},
    };
    for (const MalformedCase& c : cases) {
        EXPECT_EQ(DecodificaSenha(c.stored), c.decoded) << c.name;
    }
}

} // namespace
