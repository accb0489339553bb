// The application server's call protocol: URL, argument encoding, request password,
// synchronised clock rule, reply cutting, hex decoding, fields and the client identifier.

#include "appserver/Protocol.h"
#include "platform/HttpGet.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace backupov;

namespace {

// Turns a QString into a std::string so that gtest prints the text itself in failure messages, not
// an opaque object.
std::string show(const QString& s) {
    return s.toStdString();
}

// Builds a date-time from its parts, milliseconds included, so that expected values can be
// compared exactly with what the parsers and clock rules return.
QDateTime momento(int y, int mo, int d, int h, int mi, int s, int ms) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

} // namespace

// ---- MontaUrl -------------------------------------------------------------------------------

TEST(MontaUrl, BuildsTheRequestUrl) {
    // One row per call: the method path, the argument text, the port, and the part of the URL
    // expected after the fixed server prefix.
    struct Caso {
        const char* metodo;
        const char* argumentos;
        int porta;
        const char* esperado;
    };
    // Only the port changes between rows, through %1, so each row checks just the tail that
    // MontaUrl appends after ".../TOvClienteServer/".
    const QString base = QStringLiteral("http://10.1.2.3:%1/datasnap/rest/TOvClienteServer/");
    const std::vector<Caso> casos = {
        {"Login", "36/a4142/TUFR", 9082, "Login/36/a4142/TUFR"},
        {"  Ping  ", "YWJj", 9082, "Ping/YWJj"},
        // empty argument text: no trailing "/"
        {"CaminhoRepositorio", "", 9082, "CaminhoRepositorio"},
        // blank argument text: no "/", the text itself is kept untrimmed
        {"CaminhoRepositorio", "   ", 9082, "CaminhoRepositorio   "},
        // a method path with fixed segments
        {"consultainfo/1/b64", "MTIzNDU=", 1234, "consultainfo/1/b64/MTIzNDU="},
        // a method path ending in "\": joined with no "/"
        {"metodo\\", "QQ==", 9082, "metodo\\QQ=="},
        {" metodo\\ ", "QQ==", 9082, "metodo\\QQ=="},
        {"metodo\\", "", 9082, "metodo\\"},
        // arguments untrimmed once there is something in them
        {"Ping", " a ", 9082, "Ping/ a "},
        {"GetFile", "2/YWI!ov!", 80, "GetFile/2/YWI!ov!"},
    };
    for (const Caso& c : casos) {
        const QString url = MontaUrl(QStringLiteral("10.1.2.3"), c.porta,
                                     QString::fromUtf8(c.metodo), QString::fromUtf8(c.argumentos));
        // Both sides go through show so that a mismatch prints both URLs as text.
        EXPECT_EQ(show(url), show(base.arg(c.porta) + QString::fromUtf8(c.esperado)))
            << c.metodo << " | " << c.argumentos;
    }
}

// A method that is empty or only whitespace gives an empty URL even when arguments are present, so
// the method is trimmed before it is checked for emptiness.
TEST(MontaUrl, EmptyMethodGivesNoUrl) {
    for (const char* metodo : {"", " ", "\t  "}) {
        EXPECT_TRUE(MontaUrl(QStringLiteral("10.1.2.3"), 9082, QString::fromUtf8(metodo),
                             QStringLiteral("QQ=="))
                        .isEmpty())
            << '[' << metodo << ']';
    }
}

// ---- E(x) -----------------------------------------------------------------------------------

TEST(ArgumentEncoding, EncodesAsciiBase64WithSlashReplaced) {
    // Each row pairs an input text with its expected wire form.
    struct Caso {
        QString texto;
        const char* codificado;
    };
    // Every character that is not ASCII becomes one "?" before base64. Each "/" in the base64
    // output then becomes "!ov!", while "+" and "=" are kept. For example, "ab?" is the bytes 61
    // 62 3F, whose base64 is "YWI/", sent as "YWI!ov!".
    const std::vector<Caso> casos = {
        {QString(), ""},
        {QStringLiteral("A"), "QQ=="},
        {QStringLiteral("ab"), "YWI="},
        {QStringLiteral("abc"), "YWJj"},
        // base64 "YWI/": the "/" travels as "!ov!"
        {QStringLiteral("ab?"), "YWI!ov!"},
        // "+" stays
        {QStringLiteral("~~~"), "fn5+"},
        // non-ASCII letters become "?" before encoding: "S?o" and "N?o/?"
        {QStringLiteral("São"), "Uz9v"},
        {QStringLiteral("Não/é"), "Tj9vLz8="},
        // one character outside the basic plane is one "?"
        {QString::fromUtf8("\xF0\x9F\x98\x80"), "Pw=="},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(show(EncoderBase64(c.texto)), c.codificado) << show(c.texto);
    }
}

// DecoderBase64 turns "!ov!" back into "/" before decoding, so ASCII text survives the round trip
// and anything else comes back as "?".
TEST(ArgumentEncoding, DecodingReversesEncodingOfAsciiText) {
    struct Caso {
        QString texto;
        QString decodificado;
    };
    // "~?~?~?///" encodes to "fj9+P34/Ly8v", so it exercises a "/" in the middle of the output
    // next to a "+" that must stay. In "Ação/Já", the three accented letters each become one "?".
    const std::vector<Caso> casos = {
        {QStringLiteral("ab?"), QStringLiteral("ab?")},
        {QStringLiteral("Scripts\\S36\\Em_teste.sql"),
         QStringLiteral("Scripts\\S36\\Em_teste.sql")},
        {QStringLiteral("~?~?~?///"), QStringLiteral("~?~?~?///")},
        {QStringLiteral("Ação/Já"), QStringLiteral("A??o/J?")},
        {QString(), QString()},
    };
    for (const Caso& c : casos) {
        const QString e = EncoderBase64(c.texto);
        // After encoding, no "/" may remain, or it would split the URL path into extra segments.
        EXPECT_FALSE(e.contains(QLatin1Char('/'))) << show(e);
        EXPECT_EQ(show(DecoderBase64(e)), show(c.decodificado)) << show(c.texto);
    }
    // Bytes above 127 read back as "?" ("/w==" is the single byte 0xFF).
    EXPECT_EQ(show(DecoderBase64(QStringLiteral("!ov!w=="))), "?");
}

// ---- HashSenha ------------------------------------------------------------------------------

TEST(HashSenha, HandDerivedVector) {
    // "0ABC20200318090507042SalDeTeste" has the MD5 8AF3B86125C1158E9C2E082BF61B7683
    // (md5sum); the six pieces inserted by hand: 03 at 7, 1405 at 11, 12 at 18, 07 at 21,
    // 09 at 28, 02A at 35.
    const QString senha = HashSenha(QStringLiteral("  ABC "), momento(2020, 3, 18, 9, 5, 7, 42),
                                    QStringLiteral("SalDeTeste"));
    // The 47 characters are the 32 MD5 hex digits plus 15 inserted ones. Each time piece is
    // uppercase hex: day 18 becomes "12", year 20 becomes "14", and 42 ms becomes "02A".
    EXPECT_EQ(show(senha), "8AF3B80361140525C12107158E909C2E0802A2BF61B7683");
}

namespace {

// The password built from the layout table (positions of every piece in the result),
// independently of the insertion steps.
QString senhaPeloLayout(const QString& usuario, const QDateTime& t, const QString& sal) {
    // The hashed text is "0", then the trimmed user, then the stamp to the millisecond, then the
    // salt, all as Latin-1. For the first row this is "0ABC20200318090507042SalDeTeste".
    const QByteArray entrada = "0" + usuario.trimmed().toLatin1() +
                               t.toString(QStringLiteral("yyyyMMddhhmmsszzz")).toLatin1() +
                               sal.toLatin1();
    // d is the 32-character uppercase hex MD5 that the pieces are spliced into.
    const QString d = QString::fromLatin1(
        QCryptographicHash::hash(entrada, QCryptographicHash::Md5).toHex().toUpper());
    // Writes v as n uppercase hex digits, padded with zeros. A two-digit year (at most 0x63) and
    // minutes, seconds, hours and days all fit in 2 digits, and milliseconds (at most 999 = 0x3E7)
    // fit in 3.
    const auto h = [](int v, int n) {
        return QStringLiteral("%1").arg(v, n, 16, QLatin1Char('0')).toUpper();
    };
    const QDate dt = t.date();
    const QTime tm = t.time();
    // The MD5 is cut into runs of 6, 2, 3, 1, 5, 5 and 10 characters (32 in all). Their 1-based
    // layout is: month at 7, year at 11, minute at 13, day at 18, second at 21, hour at 28,
    // milliseconds at 35. These are the same places that peca reads below.
    return d.mid(0, 6) + h(dt.month(), 2) + d.mid(6, 2) + h(dt.year() % 100, 2) +
           h(tm.minute(), 2) + d.mid(8, 3) + h(dt.day(), 2) + d.mid(11, 1) + h(tm.second(), 2) +
           d.mid(12, 5) + h(tm.hour(), 2) + d.mid(17, 5) + h(tm.msec(), 3) + d.mid(22, 10);
}

} // namespace

TEST(HashSenha, FollowsTheLayoutForEveryPieceSize) {
    struct Caso {
        const char* usuario;
        QDateTime t;
        const char* sal;
    };
    // The rows push each piece to its edge. 23:59:59.999 gives the widest values ("3B", "3E7"),
    // midnight gives all zeros, and the rows also cover an empty user, an empty salt, and years
    // 1999 (0x63) and 2105 (0x05).
    const std::vector<Caso> casos = {
        {"ABC", momento(2020, 3, 18, 9, 5, 7, 42), "SalDeTeste"},
        {"VIZEDOZI", momento(1999, 12, 31, 23, 59, 59, 999), "Pravonelkitrush5096"},
        {"3132", momento(2000, 1, 1, 0, 0, 0, 0), "x"},
        {"4142432D3030", momento(2031, 10, 29, 15, 47, 31, 255), ""},
        {"", momento(2105, 6, 9, 12, 30, 45, 500), "s"},
    };
    for (const Caso& c : casos) {
        const QString usuario = QString::fromLatin1(c.usuario);
        const QString sal = QString::fromLatin1(c.sal);
        const QString senha = HashSenha(usuario, c.t, sal);
        // Every piece has a fixed width, so the length stays 47 whatever the date.
        EXPECT_EQ(senha.size(), 47) << c.usuario;
        EXPECT_EQ(show(senha), show(senhaPeloLayout(usuario, c.t, sal))) << c.usuario;
        // The time stamp reads back out of its places.
        const auto peca = [&](int posicao, int tamanho) {
            // Positions are 1-based as in the layout, hence the -1, and each piece parses back as
            // base-16.
            return senha.mid(posicao - 1, tamanho).toInt(nullptr, 16);
        };
        EXPECT_EQ(peca(7, 2), c.t.date().month()) << c.usuario;
        EXPECT_EQ(peca(11, 2), c.t.date().year() % 100) << c.usuario;
        EXPECT_EQ(peca(13, 2), c.t.time().minute()) << c.usuario;
        EXPECT_EQ(peca(18, 2), c.t.date().day()) << c.usuario;
        EXPECT_EQ(peca(21, 2), c.t.time().second()) << c.usuario;
        EXPECT_EQ(peca(28, 2), c.t.time().hour()) << c.usuario;
        EXPECT_EQ(peca(35, 3), c.t.time().msec()) << c.usuario;
    }
}

TEST(HashSenha, DependsOnUserStampAndSalt) {
    const QDateTime t = momento(2024, 2, 29, 13, 14, 15, 16);
    const QString base = HashSenha(QStringLiteral("ABC"), t, QStringLiteral("s1"));
    EXPECT_NE(base, HashSenha(QStringLiteral("ABD"), t, QStringLiteral("s1")));
    EXPECT_NE(base, HashSenha(QStringLiteral("ABC"), t.addMSecs(1), QStringLiteral("s1")));
    EXPECT_NE(base, HashSenha(QStringLiteral("ABC"), t, QStringLiteral("s2")));
    // The user is trimmed before hashing, so surrounding blanks do not change the password.
    EXPECT_EQ(base, HashSenha(QStringLiteral(" ABC  "), t, QStringLiteral("s1")));
}

// ---- Synchronised clock rule ----------------------------------------------------------------

TEST(Get_Now, ServerDateIsReadAsDayMonthYearHourMinuteSecond) {
    struct Caso {
        const char* valor;
        std::optional<QDateTime> esperado;
    };
    // The server sends ddMMyyyyhhmmss. A part that is not a number, or is cut short, counts as 0:
    // "1005202410xx30" gives 10:00:30, and "100520241000" lacks seconds and gives 10:00:00. A date
    // or time that cannot exist gives an invalid QDateTime.
    const std::vector<Caso> casos = {
        {"10052024093015", momento(2024, 5, 10, 9, 30, 15, 0)},
        {"29022024000000", momento(2024, 2, 29, 0, 0, 0, 0)},
        {"31122024235959", momento(2024, 12, 31, 23, 59, 59, 0)},
        // a part that is not a number counts as 0
        {"1005202410xx30", momento(2024, 5, 10, 10, 0, 30, 0)},
        {"100520241000", momento(2024, 5, 10, 10, 0, 0, 0)},
        // impossible dates and times: server time 0
        {"", std::nullopt},
        {"31022024100000", std::nullopt},
        {"29022023100000", std::nullopt},
        {"xx052024100000", std::nullopt},
        {"10132024100000", std::nullopt},
        {"10052024240000", std::nullopt},
        {"10052024106000", std::nullopt},
        {"99999999999999", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const Caso& c : casos) {
        const QDateTime lida = LeDataUltimoAcesso(QString::fromLatin1(c.valor));
        if (c.esperado) {
            EXPECT_EQ(lida, *c.esperado) << c.valor;
        } else {
            // Failure is reported as an invalid QDateTime, not an exception or a sentinel date.
            EXPECT_FALSE(lida.isValid()) << c.valor << " read as " << show(lida.toString());
        }
    }
}

// RelogioSincronizado keeps the local clock unless it is strictly earlier than the server time,
// compared to the millisecond. In that case it returns server time plus one second with zero
// milliseconds. For example, local 09:59:59.999 against server 10:00:00 gives 10:00:01.000. An
// unreadable server answer leaves the local time as it is.
TEST(Get_Now, LocalClockUnlessItIsBehindTheServer) {
    struct Caso {
        const char* descricao;
        QDateTime local;
        const char* servidor;
        QDateTime esperado;
    };
    const QDateTime local = momento(2024, 5, 10, 10, 0, 0, 500);
    const std::vector<Caso> casos = {
        {"local ahead", local, "10052024095959", local},
        {"same second, local has milliseconds", local, "10052024100000", local},
        {"equal to the millisecond", momento(2024, 5, 10, 10, 0, 0, 0), "10052024100000",
         momento(2024, 5, 10, 10, 0, 0, 0)},
        {"local behind by a millisecond", momento(2024, 5, 10, 9, 59, 59, 999), "10052024100000",
         momento(2024, 5, 10, 10, 0, 1, 0)},
        {"local behind by an hour", momento(2024, 5, 10, 9, 0, 0, 123), "10052024100000",
         momento(2024, 5, 10, 10, 0, 1, 0)},
        {"server plus one second crosses the year", momento(2024, 1, 1, 0, 0, 0, 0),
         "31122024235959", momento(2025, 1, 1, 0, 0, 0, 0)},
        {"empty answer", local, "", local},
        {"impossible date", local, "31022025100000", local},
        {"a non-numeric part counts as 0", momento(2024, 5, 10, 9, 0, 0, 0), "1005202410xx30",
         momento(2024, 5, 10, 10, 0, 31, 0)},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(RelogioSincronizado(c.local, QString::fromLatin1(c.servidor)), c.esperado)
            << c.descricao;
    }
}

// ---- Reply cutting --------------------------------------------------------------------------

TEST(Replies, CutByPositionForEveryShape) {
    // Each row gives one reply and what each of the five readers returns for it.
    struct Caso {
        const char* resposta;
        const char* string;   // ValorString
        const char* simples;  // ValorSimples
        const char* aninhada; // ValorStringAninhada
        bool booleano;
        int numero;
    };
    // All the readers cut by position and never check the text. ValorSimples takes from index 11
    // up to the last two characters. ValorString drops one more character at each end and trims.
    // ValorStringAninhada drops one more at each end again and trims. For {"result":["abc"]} (18
    // characters) this gives "abc" with its quotes, then abc, then b. Cuts with negative length
    // give "".
    const std::vector<Caso> casos = {
        {R"({"result":["abc"]})", "abc", "\"abc\"", "b", false, 0},
        {R"({"result":["  a b  "]})", "a b", "\"  a b  \"", "a b", false, 0},
        {R"({"result":[""]})", "", "\"\"", "", false, 0},
        {R"({"result":["41422"]})", "41422", "\"41422\"", "142", false, 0},
        {R"({"result":[true]})", "ru", "true", "", true, 0},
        {R"({"result":[false]})", "als", "false", "l", false, 0},
        {R"({"result":[TRUE]})", "RU", "TRUE", "", true, 0},
        {R"({"result":[1234]})", "23", "1234", "", false, 1234},
        {R"({"result":[-7]})", "", "-7", "", false, -7},
        {R"({"result":[0]})", "", "0", "", false, 0},
        // a number sent as a string is not a whole number
        {R"({"result":["12"]})", "12", "\"12\"", "", false, 0},
        {R"({"result":[["4142"]]})", "\"4142\"", "[\"4142\"]", "4142", false, 0},
        {R"({"result":[[""]]})", "\"\"", "[\"\"]", "", false, 0},
        // empty and short replies
        {"", "", "", "", false, 0},
        {"{}", "", "", "", false, 0},
        {R"({"result":[)", "", "", "", false, 0},
        {R"({"result":[]})", "", "", "", false, 0},
        // an HTML error page answered with status 200
        {"<html><body><h1>500 Internal Server Error</h1></body></html>",
         "<h1>500 Internal Server Error</h1></body></ht",
         "><h1>500 Internal Server Error</h1></body></htm",
         "h1>500 Internal Server Error</h1></body></h", false, 0},
        // an error object
        {R"({"error":"x"})", "", "", "", false, 0},
    };
    for (const Caso& c : casos) {
        const QString r = QString::fromUtf8(c.resposta);
        EXPECT_EQ(show(ValorString(r)), c.string) << c.resposta;
        EXPECT_EQ(show(ValorSimples(r)), c.simples) << c.resposta;
        EXPECT_EQ(show(ValorStringAninhada(r)), c.aninhada) << c.resposta;
        EXPECT_EQ(ValorBooleano(r), c.booleano) << c.resposta;
        // ValorBooleano is true only for true in any case. ValorNumero applies the whole-number
        // rule to ValorSimples and gives 0 when that fails, as with the quoted "12".
        EXPECT_EQ(ValorNumero(r), c.numero) << c.resposta;
        // The same cut on the reply as it arrived, without decoding it to text.
        EXPECT_EQ(ValorStringBruto(QByteArray(c.resposta), "application/json; charset=utf-8"),
                  ValorString(r).toLatin1())
            << c.resposta;
    }
}

// A reply that is not plain ASCII, or in a charset that does not write ASCII as itself, is
// cut as text, by characters, as ValorString cuts it.
TEST(Replies, RawValueOfRepliesBeyondAscii) {
    struct Caso {
        const char* nome;
        QByteArray corpo;
        QByteArray contentType;
        QByteArray valor;
    };
    // The u"" literal has 17 UTF-16 units, so 2 * 17 bytes leaves out the terminator. fromRawData
    // does not copy, which is fine here because the literal has static storage.
    const QByteArray utf16 =
        QByteArray::fromRawData(reinterpret_cast<const char*>(u"{\"result\":[\"41\"]}"), 2 * 17);
    // When the bytes cannot be cut like ASCII, the body is decoded by its declared charset (UTF-8
    // when none is declared). It is then cut by characters and returned as Latin-1, so "Ł"
    // (U+0141) comes back as "?".
    const std::vector<Caso> casos = {
        {"ASCII, no charset", R"({"result":["4142"]})", "application/json", "4142"},
        {"UTF-8 in the value",
         "{\"result\":[\"\xc3\xa9"
         "41\"]}",
         "",
         "\xe9"
         "41"},
        {"UTF-8 before the value shifts the cut by characters", "{\"r\xc3\xa9sult\":[\"4142\"]}",
         "application/json", "4142"},
        {"Latin-1 declared", "{\"result\":[\"\xe9\"]}", "text/plain; charset=ISO-8859-1", "\xe9"},
        {"a character beyond Latin-1", "{\"result\":[\"\xc5\x81\"]}", "", "?"},
        {"UTF-16 declared", utf16, "application/json; charset=UTF-16LE", "41"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(ValorStringBruto(c.corpo, c.contentType), c.valor) << c.nome;
    }
}

TEST(Replies, HtmlPageDecodesToNothing) {
    const QString pagina =
        QStringLiteral("<html><head><title>Error</title></head><body>Not found</body></html>");
    // The cut value of an HTML page is not hex, so HexToStr rejects it and returns an empty
    // string, not garbage.
    EXPECT_TRUE(HexToStr(ValorString(pagina)).isEmpty());
    EXPECT_TRUE(HexToStr(ValorStringAninhada(pagina)).isEmpty());
}

// ---- HexToStr -------------------------------------------------------------------------------

TEST(HexToStr, DecodesPairsFromTheFirstCharacter) {
    struct Caso {
        QString hex;
        QString esperado;
    };
    // Digits are read in pairs from the start, in either case, and each pair becomes one character
    // with code 0 to 255. A lone trailing digit stands for its own value: "41422" gives A, B and
    // then code 2. Any character that is not a hex digit, including a sign, a blank or a "0x"
    // prefix, empties the whole result.
    const std::vector<Caso> casos = {
        {QString(), QString()},
        {QStringLiteral("41"), QStringLiteral("A")},
        {QStringLiteral("4142"), QStringLiteral("AB")},
        // odd length: the last digit on its own
        {QStringLiteral("41422"), QStringLiteral("AB") + QChar(2)},
        {QStringLiteral("414"), QStringLiteral("A") + QChar(4)},
        {QStringLiteral("F"), QString(QChar(15))},
        {QStringLiteral("6a6B"), QStringLiteral("jk")},
        {QStringLiteral("00"), QString(QChar(0))},
        {QStringLiteral("E3FF"), QString(QChar(0xE3)) + QChar(0xFF)},
        {QStringLiteral("433A5C4F7276616E65"), QStringLiteral("C:\\Orvane")},
        // an invalid pair anywhere empties the whole result
        {QStringLiteral("4G"), QString()},
        {QStringLiteral("G1"), QString()},
        {QStringLiteral("41ZZ"), QString()},
        {QStringLiteral("414Z"), QString()},
        {QStringLiteral("41G"), QString()},
        {QStringLiteral("41 42"), QString()},
        {QStringLiteral("-1"), QString()},
        {QStringLiteral("0x41"), QString()},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(HexToStr(c.hex), c.esperado) << show(c.hex);
    }
}

TEST(HexToStr, EveryCodeFrom0To255) {
    for (int codigo = 0; codigo <= 255; ++codigo) {
        // Formats each code as two zero-padded digits, for example 10 as "0A", and the next line
        // checks the lowercase form as well.
        const QString maiusculo =
            QStringLiteral("%1").arg(codigo, 2, 16, QLatin1Char('0')).toUpper();
        EXPECT_EQ(HexToStr(maiusculo), QString(QChar(codigo))) << show(maiusculo);
        EXPECT_EQ(HexToStr(maiusculo.toLower()), QString(QChar(codigo))) << show(maiusculo);
    }
}

// ---- CampoSeparado and whole numbers --------------------------------------------------------

TEST(CampoSeparado, FieldsCountedFromZero) {
    struct Caso {
        const char* texto;
        char separador;
        int n;
        const char* esperado;
    };
    // Fields are counted from zero. Empty fields count as fields and are not trimmed. An index
    // that is negative or past the last field gives "".
    const std::vector<Caso> casos = {
        {"db;NS;tok", ';', 0, "db"},
        {"db;NS;tok", ';', 1, "NS"},
        {"db;NS;tok", ';', 2, "tok"},
        {"db;NS;tok", ';', 3, ""},
        {"a;;c", ';', 1, ""},
        {"a;;c", ';', 2, "c"},
        {";x", ';', 0, ""},
        {"x;", ';', 1, ""},
        {"", ';', 0, ""},
        {"", ';', 1, ""},
        {"abc", ';', 0, "abc"},
        {"a;b", ';', -1, ""},
        {"3.9", '.', 0, "3"},
        {"3.9", '.', 1, "9"},
        {"4", '.', 1, ""},
        {" a ; b ", ';', 1, " b "},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(show(CampoSeparado(QString::fromLatin1(c.texto), QLatin1Char(c.separador), c.n)),
                  c.esperado)
            << c.texto << " / " << c.n;
    }
}

TEST(NumeroInteiro, WholeNumbersOnly) {
    struct Caso {
        const char* texto;
        std::optional<int> esperado;
    };
    // Only an optional sign followed by digits is accepted, with leading zeros allowed, across the
    // full 32-bit range. Blanks, decimal points, quotes, trailing letters and overflow give
    // nullopt. The minimum is written as -2147483647 - 1 because the literal 2147483648 does not
    // fit an int.
    const std::vector<Caso> casos = {
        {"0", 0},
        {"1234", 1234},
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"\"12\"", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(NumeroInteiro(QString::fromLatin1(c.texto)), c.esperado) << c.texto;
    }
}

// ---- Client identifier ----------------------------------------------------------------------

TEST(IdentificadorCliente, HexOfDiskSerialDashVolumeSerial) {
    struct Caso {
        IdentidadeHost host;
        const char* esperado;
    };
    // The text "<disk serial>-<volume serial>" is written as the uppercase hex of each character's
    // code, with an empty volume written as eight zeros. The first field never shows up in these
    // outputs. A code above 255 takes three digits, so 0x100 becomes "100", right after é's "E9".
    const std::vector<Caso> casos = {
        // "WD-123-1A2B3C4D"
        {{QStringLiteral("SRV"), QStringLiteral("WD-123"), QStringLiteral("1A2B3C4D")},
         "57442D3132332D3141324233433444"},
        // no disk serial, no volume: "-00000000"
        {{QStringLiteral("SRV"), QString(), QString()}, "2D3030303030303030"},
        // a character above 127 and one above 255
        {{QString(), QString(QChar(0xE9)) + QChar(0x100), QStringLiteral("00000001")},
         "E91002D3030303030303031"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(show(IdentificadorCliente(c.host)), c.esperado);
    }
}

// ---- PropertsFile ---------------------------------------------------------------------------

TEST(PropertsFile, TimeStampAndBlockCount) {
    struct Caso {
        const char* valor;
        std::optional<QDateTime> data;
        std::optional<int> blocos;
    };
    // The first 14 characters are read as yyyyMMddhhmmss, and the block count follows one
    // separator, either ";" or "|". The two parts are read independently, so a bad date still
    // yields its count. A count that is missing, not a number or too large for an int gives
    // nullopt.
    const std::vector<Caso> casos = {
        {"20240510103000;3", momento(2024, 5, 10, 10, 30, 0, 0), 3},
        {"20240510103000;0", momento(2024, 5, 10, 10, 30, 0, 0), 0},
        {"20240510103000|12", momento(2024, 5, 10, 10, 30, 0, 0), 12},
        {"20240510103000;x", momento(2024, 5, 10, 10, 30, 0, 0), std::nullopt},
        {"20240510103000;", momento(2024, 5, 10, 10, 30, 0, 0), std::nullopt},
        {"20240510103000", momento(2024, 5, 10, 10, 30, 0, 0), std::nullopt},
        {"20241310103000;2", std::nullopt, 2},
        {"2024O510103000;1", std::nullopt, 1},
        {"20240230103000;1", std::nullopt, 1},
        {"", std::nullopt, std::nullopt},
        {"20240510103000;99999999999", momento(2024, 5, 10, 10, 30, 0, 0), std::nullopt},
    };
    for (const Caso& c : casos) {
        const PropriedadesArquivo p = LePropertsFile(QString::fromLatin1(c.valor));
        if (c.data) {
            EXPECT_EQ(p.data, *c.data) << c.valor;
        } else {
            EXPECT_FALSE(p.data.isValid()) << c.valor;
        }
        EXPECT_EQ(p.blocos, c.blocos) << c.valor;
    }
}

// ---- Body decoding --------------------------------------------------------------------------

TEST(RequisicaoHttp, BodyDecodedByTheDeclaredCharset) {
    struct Caso {
        QByteArray corpo;
        QByteArray contentType;
        QString esperado;
    };
    const QString e = QString(QChar(0xE9));
    // The charset parameter is matched in any case, may be quoted, and may sit among other
    // parameters. With no charset, or one that is not known, the body is read as UTF-8. The
    // windows-1252 row shows a real codepage mapping, where 0x80 is the euro sign.
    const std::vector<Caso> casos = {
        {"\xC3\xA9", "application/json", e},
        {"\xC3\xA9", "", e},
        {"\xC3\xA9", "application/json; charset=utf-8", e},
        {"\xC3\xA9", "application/json;charset=\"UTF-8\"", e},
        {"\xE9", "text/html; charset=ISO-8859-1", e},
        {"\xE9", "text/html; Charset=iso-8859-1; foo=bar", e},
        {"\x80", "text/plain; charset=windows-1252", QString(QChar(0x20AC))},
        // an unknown charset: UTF-8
        {"\xC3\xA9", "text/plain; charset=no-such-charset", e},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(DecodificaCorpo(c.corpo, c.contentType), c.esperado) << c.contentType.constData();
    }
}
