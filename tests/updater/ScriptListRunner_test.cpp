// The update script list runner without servers: the list file's parsing, the safe-form
// checks, the confinement of file names and the line count.

#include "support/TestEnv.h"
#include "updater/ScriptListRunner.h"

#include <QString>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

using Linha = LinhaListaAtualizacao;

// Fields are counted from 0 at each one-character delimiter, with blanks kept. Field 0 is the text
// before the first delimiter, empty for "|1|TAB|COL", and a field past the last one is empty. A
// delimiter of any other length, even an empty one, never splits, so the whole text is field 0.
TEST(ExtraiCampo, CutsAtTheOneCharacterDelimiter) {
    struct Caso {
        const char* texto;
        const char* delimitador;
        int n;
        const char* esperado;
    };
    const Caso casos[] = {
        {"|1|TAB|COL", "|", 0, ""},
        {"|1|TAB|COL", "|", 1, "1"},
        {"|1|TAB|COL", "|", 3, "COL"},
        {"|1|TAB|COL", "|", 4, ""},
        {"|1||COL", "|", 2, ""},
        {"abc", "|", 0, "abc"},
        {"abc", "|", 1, ""},
        {";a; b ;c", ";", 2, " b "},
        // A delimiter of another length never matches: all is field 0.
        {"|a|b", "||", 0, "|a|b"},
        {"|a|b", "", 1, ""},
        {"", "|", 0, ""},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(ExecutorListaScript::ExtraiCampo(QString::fromUtf8(c.texto),
                                                   QString::fromUtf8(c.delimitador), c.n),
                  QString::fromUtf8(c.esperado))
            << c.texto << " " << c.delimitador << " " << c.n;
    }
}

// The first non-blank character is the line's delimiter, and "#" there makes the line a comment.
// Fields from 1 onward fill the entry and extra fields are ignored. Fewer than six fields reject
// the line, as does a blank table or a blank first file name. File names are trimmed, but the
// comparator keeps its blanks. em_teste.sql is kept only when emTeste is true.
TEST(LeLinhaLista, ParsesDropsAndCutsEntries) {
    struct Caso {
        const char* nome;
        QString linha;
        bool emTeste;
        std::optional<Linha> esperado;
    };
    // 300 characters exceed every width. The first field keeps 1 character ("12" becomes "1"), the
    // table and both file names 250, the comparator 15 and the value 50, while the column is not
    // cut.
    const QString longo = QString(300, QLatin1Char('x'));
    const Caso casos[] = {
        {"full entry", QStringLiteral("|1|CONFIGURACOES|VERSAO| = |5.2| a.sql | b.sql |ignored"),
         false,
         Linha{QStringLiteral("1"), QStringLiteral("CONFIGURACOES"), QStringLiteral("VERSAO"),
               QStringLiteral(" = "), QStringLiteral("5.2"), QStringLiteral("a.sql"),
               QStringLiteral("b.sql")}},
        {"another delimiter", QStringLiteral(";0;T;C;;;x.sql"), false,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("x.sql"),
               {}}},
        {"leading blanks", QStringLiteral("   \t|0|T|C|||x.sql"), false,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("x.sql"),
               {}}},
        {"comment after blanks", QStringLiteral("   #|0|T|C|||x.sql"), false, std::nullopt},
        {"comment", QStringLiteral("#|0|T|C|||x.sql"), false, std::nullopt},
        {"empty", QString(), false, std::nullopt},
        {"blanks only", QStringLiteral("    "), false, std::nullopt},
        {"empty table", QStringLiteral("|0| |C|||x.sql"), false, std::nullopt},
        {"empty file name", QStringLiteral("|0|T|C|||  |y.sql"), false, std::nullopt},
        {"five fields only", QStringLiteral("|0|T|C|=|1"), false, std::nullopt},
        {"test-only file, test version off", QStringLiteral("|0|T|C||| em_teste.sql "), false,
         std::nullopt},
        {"test-only file, test version on", QStringLiteral("|0|T|C||| em_teste.sql "), true,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("em_teste.sql"),
               {}}},
        {"widths",
         QStringLiteral("|12|") + longo + QLatin1Char('|') + longo + QLatin1Char('|') + longo +
             QLatin1Char('|') + longo + QLatin1Char('|') + longo + QLatin1Char('|') + longo,
         false,
         Linha{QStringLiteral("1"), longo.left(250), longo, longo.left(15), longo.left(50),
               longo.left(250), longo.left(250)}},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(ExecutorListaScript::LeLinhaLista(c.linha, c.emTeste), c.esperado) << c.nome;
    }
}

// Lines may end in "\r\n", "\n" or a lone "\r", and each line picks its own delimiter, so the ";"
// line for b.sql sits among "|" lines. Comments and blank lines give no entry, and the bytes are
// read as Windows-1252.
TEST(LeLista, KeepsTheOrderOverAnyLineBreaks) {
    const QByteArray lista = "# lista\r\n|0|T|C|||a.sql\r\n\r\n;0;T;C;;;b.sql\n|0|T|C|||c.sql\r"
                             "|0|T|C|||d.sql";
    const std::vector<Linha> r = ExecutorListaScript::LeLista(lista, false);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].ARQUIVO, QStringLiteral("a.sql"));
    EXPECT_EQ(r[1].ARQUIVO, QStringLiteral("b.sql"));
    EXPECT_EQ(r[2].ARQUIVO, QStringLiteral("c.sql"));
    EXPECT_EQ(r[3].ARQUIVO, QStringLiteral("d.sql"));
    // Windows-1252, as the maker writes it.
    const std::vector<Linha> acento =
        ExecutorListaScript::LeLista("|0|T|C|=|\x80|a\xE7\xE3o.sql", false);
    ASSERT_EQ(acento.size(), 1u);
    EXPECT_EQ(acento[0].ARQUIVO, QStringLiteral("ação.sql"));
    EXPECT_EQ(acento[0].VALORCAMPO, QStringLiteral("€"));
}

// Only the listed comparators pass, in any case, with blanks around them or between their words. A
// second token, a quote or a parenthesis fails. An identifier is one trimmed bare word of letters,
// digits, "_" or "$" that does not start with a digit, or one double-quoted name with any inner
// quotes doubled.
TEST(CondicaoSegura, OperatorsAndIdentifiers) {
    for (const char* op : {"=", " = ", "<>", "!=", "<", ">", "<=", ">=", "like", "NOT  LIKE",
                           "Containing", "STARTING WITH"}) {
        EXPECT_TRUE(ExecutorListaScript::ComparadorValido(QString::fromUtf8(op))) << op;
    }
    for (const char* op : {"", "=1 OR 1", "; DROP", "IS NULL", "<>'", "=(SELECT", "--", "IN"}) {
        EXPECT_FALSE(ExecutorListaScript::ComparadorValido(QString::fromUtf8(op))) << op;
    }
    for (const char* id :
         {"CONFIGURACOES", " VERSAO_BANCO ", "\"Mixed Case\"", "RDB$RELATIONS", "\"a\"\"b\""}) {
        EXPECT_TRUE(ExecutorListaScript::IdentificadorValido(QString::fromUtf8(id))) << id;
    }
    for (const char* id : {"", "A B", "T; DROP TABLE X", "1ABC", "A.B", "\"open", "X--", "(1)"}) {
        EXPECT_FALSE(ExecutorListaScript::IdentificadorValido(QString::fromUtf8(id))) << id;
    }
}

// The name is trimmed, backslashes become slashes and "." parts vanish. The result is empty when
// the name is empty, is "." itself, starts with "/", "\" or a drive letter, or climbs out through
// "..".
TEST(CaminhoLocalScript, StaysInsideTheScriptsFolder) {
    const QString p = QStringLiteral("/p/SCRIPTS");
    struct Caso {
        const char* nome;
        const char* esperado;
    };
    const Caso casos[] = {
        {"a.sql", "/p/SCRIPTS/a.sql"},
        {" sub\\b.sql ", "/p/SCRIPTS/sub/b.sql"},
        {"sub/./c.sql", "/p/SCRIPTS/sub/c.sql"},
        {"..\\x.sql", ""},
        {"sub/../../x.sql", ""},
        {"/etc/passwd", ""},
        {"\\x.sql", ""},
        {"C:\\x.sql", ""},
        {"", ""},
        {".", ""},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(ExecutorListaScript::CaminhoLocalScript(p, QString::fromUtf8(c.nome)),
                  QString::fromUtf8(c.esperado))
            << c.nome;
    }
}

// The count is the number of lines minus one. A final break starts no new line, and "\n\r\n"
// counts as two breaks. So "a\r\nb\r\n" has 2 lines and gives 1, and an empty file gives -1, but a
// missing file gives 0.
TEST(ContaLinhas, LinesMinusOne) {
    const QString dir = t::scratchDir(QStringLiteral("contalinhas"));
    struct Caso {
        QByteArray conteudo;
        int esperado;
    };
    const Caso casos[] = {
        {"", -1},          {"a", 0},       {"a\n", 0},    {"a\r\nb", 1},
        {"a\r\nb\r\n", 1}, {"a\rb\rc", 2}, {"\n\n\n", 2}, {"a\n\r\nb", 2},
    };
    int i = 0;
    for (const Caso& c : casos) {
        // Each case gets its own file, f1 to f8, in the scratch folder.
        const QString f = dir + QStringLiteral("/f%1").arg(++i);
        t::writeFile(f, c.conteudo);
        EXPECT_EQ(ExecutorListaScript::ContaLinhas(f), c.esperado) << c.conteudo.toStdString();
    }
    EXPECT_EQ(ExecutorListaScript::ContaLinhas(dir + QStringLiteral("/missing")), 0);
}

} // namespace
