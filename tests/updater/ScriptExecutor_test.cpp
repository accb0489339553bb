// The script language without a database: the line scanner, the statement head, the
// statement splitter under the default terminator and another one, the progress
// arithmetic, and the ANSI code page of script files.

#include "common/AnsiCodePage.h"
#include "updater/ScriptExecutor.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace backupov;

namespace {

// One case for AnalisaLinha: the line, the terminator and the comment and string flags going in,
// then the text it should keep, the position it should return and the flags it should leave for
// the next line.
struct CasoAnalise {
    const char* texto;
    const char* terminador;
    bool comentarioAntes;
    bool stringAntes;
    const char* mantido;
    int fim;
    bool comentarioDepois;
    bool stringDepois;
};

class AnalisaLinhaTest : public ::testing::TestWithParam<CasoAnalise> {};

TEST_P(AnalisaLinhaTest, KeepsTextFindsTheTerminatorAndCarriesTheFlags) {
    const CasoAnalise& c = GetParam();
    // The flags are copied to locals because AnalisaLinha updates them through references, which
    // is how an open string or block comment carries on to the next line.
    bool comentario = c.comentarioAntes;
    bool string = c.stringAntes;
    QString mantido;
    const int fim = AnalisaLinha(QString::fromUtf8(c.texto), QString::fromUtf8(c.terminador),
                                 comentario, string, mantido);
    EXPECT_EQ(mantido.toStdString(), c.mantido);
    EXPECT_EQ(fim, c.fim);
    EXPECT_EQ(comentario, c.comentarioDepois);
    EXPECT_EQ(string, c.stringDepois);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, AnalisaLinhaTest,
    ::testing::Values(
        CasoAnalise{"select 1;", ";", false, false, "select 1;", 9, false, false},
        CasoAnalise{"a; b;", ";", false, false, "a;", 2, false, false},
        CasoAnalise{"x -- c;", ";", false, false, "x ", 0, false, false},
        CasoAnalise{"'a;b';", ";", false, false, "'a;b';", 6, false, false},
        CasoAnalise{"'a--b /* c'", ";", false, false, "'a--b /* c'", 0, false, false},
        // A string opened here stays open for the next line; closed there.
        CasoAnalise{"values ('ab;", ";", false, false, "values ('ab;", 0, false, true},
        CasoAnalise{"cd');", ";", false, true, "cd');", 5, false, false},
        // Block comments: removed, also across lines, terminator and "--" inside ignored.
        CasoAnalise{"a /* ; -- */ b;", ";", false, false, "a  b;", 15, false, false},
        CasoAnalise{"a /* ;", ";", false, false, "a ", 0, true, false},
        CasoAnalise{"still ; 'x' -- */ c;", ";", true, false, " c;", 20, false, false},
        CasoAnalise{"x /* c */;", ";", false, false, "x ;", 10, false, false},
        // Another terminator, possibly longer; exact case; ";" is then plain text.
        CasoAnalise{"end; END^", "^", false, false, "end; END^", 9, false, false},
        CasoAnalise{"x go GO y", "GO", false, false, "x go GO", 7, false, false},
        CasoAnalise{"'^' ^", "^", false, false, "'^' ^", 5, false, false},
        // The double quote means nothing.
        CasoAnalise{"\"a;\"", ";", false, false, "\"a;", 3, false, false},
        CasoAnalise{"", ";", false, false, "", 0, false, false}));

// InicioComando joins the buffered lines with nothing between them and drops "--" lines, block
// comments and leading blanks. It cuts the result at the given length: "abc" and "def" give
// "abcdef", while a 100-character first line gives its first 40 characters and never reaches
// "bbb".
TEST(InicioComandoTest, SkipsCommentsAndLeadingBlanksAndStopsAtTheLength) {
    EXPECT_EQ(InicioComando({QStringLiteral("  -- note"), QStringLiteral("  SET TERM ^ ")}, 40,
                            QStringLiteral(";")),
              QStringLiteral("SET TERM ^ "));
    EXPECT_EQ(InicioComando({QStringLiteral("/* a"), QStringLiteral("b */ commit")}, 40,
                            QStringLiteral(";")),
              QStringLiteral(" commit"));
    // A "--" line inside a block comment is comment text, not a line to skip.
    EXPECT_EQ(
        InicioComando({QStringLiteral("/*"), QStringLiteral("-- */ x")}, 40, QStringLiteral(";")),
        QStringLiteral(" x"));
    const QString longa = QString(100, u'a');
    EXPECT_EQ(InicioComando({longa, QStringLiteral("bbb")}, 40, QStringLiteral(";")),
              longa.left(40));
    EXPECT_EQ(
        InicioComando({QStringLiteral("abc"), QStringLiteral("def")}, 40, QStringLiteral(";")),
        QStringLiteral("abcdef"));
}

// The statements a splitter gives for a script; a statement whose head is SET TERM
// switches the terminator as the executor does, so blocks split the same way.
QStringList separa(const QStringList& linhas) {
    SeparadorComandos s;
    QStringList comandos;
    for (const QString& l : linhas) {
        s.linha(
            l,
            [&] {
                // The head is upper-cased so a lower-case "set term" matches too. mid(9) skips the
                // nine characters of "SET TERM ", so the head "SET TERM ^ " yields "^" once
                // trimmed.
                const QString inicio = InicioComando(s.buffer(), 40, s.terminador()).toUpper();
                if (inicio.startsWith(QLatin1String("SET TERM "))) {
                    s.setTerminador(inicio.mid(9).trimmed());
                }
                comandos << s.textoComando();
            },
            [] { return false; });
    }
    return comandos;
}

struct CasoSeparacao {
    const char* nome;
    QStringList linhas;
    QStringList comandos;
};

class SeparadorTest : public ::testing::TestWithParam<CasoSeparacao> {};

TEST_P(SeparadorTest, GivesTheStatementsAsTheyAreSent) {
    EXPECT_EQ(separa(GetParam().linhas), GetParam().comandos);
}

// The terminator is dropped and each contributing line ends with "\r\n". Text after a terminator
// starts the next statement with its leading blank, as in " b 2". Under ";" blank and comment-only
// lines are dropped. Under "^" they are kept once a statement has begun, but a "-- note" before
// any text is still dropped. ";;" gives two empty statements without "\r\n", and text never ended
// gives none.
INSTANTIATE_TEST_SUITE_P(
    Casos, SeparadorTest,
    ::testing::Values(
        CasoSeparacao{"TwoOnOneLine", {"a 1; b 2;"}, {"a 1\r\n", " b 2\r\n"}},
        CasoSeparacao{"CommentsAndBlanksDropped",
                      {"-- first", "", "a -- tail", "  /* x", " ; y */ b;", "-- last"},
                      {"a \r\n b\r\n"}},
        CasoSeparacao{"StringAcrossLines", {"v ('x;", "--y');"}, {"v ('x;\r\n--y')\r\n"}},
        CasoSeparacao{"CommentBeforeTerminator", {"a /* c */;"}, {"a \r\n"}},
        CasoSeparacao{
            "BlockKeepsBlanksAndComments",
            {"SET TERM ^ ;", "create p as", "", "-- c;", "begin x; end^", "SET TERM ; ^", "z;"},
            {"SET TERM ^ \r\n", "create p as\r\n\r\n-- c;\r\nbegin x; end\r\n", "SET TERM ; \r\n",
             "z\r\n"}},
        // Under another terminator a "--" line between statements is still dropped.
        CasoSeparacao{"CommentBetweenBlocks",
                      {"SET TERM ^ ;", "-- note", "a^ b", "c^"},
                      {"SET TERM ^ \r\n", "a\r\n", " b\r\nc\r\n"}},
        // Not ended: no statement.
        CasoSeparacao{"OpenAtTheEnd", {"a;", "b 'c;"}, {"a\r\n"}},
        CasoSeparacao{"OnlyTerminators", {";;"}, {"", ""}}),
    [](const auto& p) { return std::string(p.param.nome); });

// Once the stop callback turns true after the first statement, the rest of the line is not
// processed, so "b" and "c" are never reported.
TEST(SeparadorStopTest, TheStopFlagEndsTheLine) {
    SeparadorComandos s;
    int completos = 0;
    s.linha(
        QStringLiteral("a; b; c;"), [&] { ++completos; }, [&] { return completos == 1; });
    EXPECT_EQ(completos, 1);
}

// Records every progress position and counts processaEventos calls, so the test can check that one
// AtualizaProgresso call makes exactly one of each. The other overrides do nothing.
class ExibicaoNula : public ExibicaoAtualizador {
public:
    void progresso(int p) override { posicoes.push_back(p); }
    void tempoDecorrido(const QString&) override {}
    void linhaDetalhes(const QString&) override {}
    void processaEventos() override { ++eventos; }
    bool telaErroAtualizacao(const QString&) override { return false; }
    void abreEditor(const QString&) override {}
    void mensagemSimples(const QString&) override {}
    void pedeEncerramento() override {}
    std::vector<int> posicoes;
    int eventos = 0;
};

TEST(AtualizaProgressoTest, IntegerShareOfTheFileAndLines) {
    struct Caso {
        int arquivos, executado, numLinhas, linhaAntes, posicao;
    };
    for (const Caso c :
         {Caso{1, 0, 0, 0, 0}, Caso{1, 1, 9, 0, 11}, Caso{3, 2, 10, 4, 49}, Caso{3, 1, 0, 5, 0},
          Caso{7, 7, 2, 1, 98}, Caso{1, 1, 4, 4, 100}, Caso{0, 1, 4, 1, 50}}) {
        EstadoAtualizador e;
        e.QtosArquivosLista = c.arquivos;
        e.ArquivoListaExecutado = c.executado;
        e.NumLinhas = c.numLinhas;
        e.LinhadoScript = c.linhaAntes;
        ExibicaoNula x;
        ExecutorScript ex(e, x, QString());
        ex.AtualizaProgresso();
        EXPECT_EQ(e.LinhadoScript, c.linhaAntes + 1);
        ASSERT_EQ(x.posicoes.size(), 1U);
        EXPECT_EQ(x.posicoes[0], c.posicao)
            << c.arquivos << " " << c.executado << " " << c.numLinhas << " " << c.linhaAntes;
        EXPECT_EQ(x.eventos, 1);
    }
}

// A byte with no Windows-1252 character, such as 0x81, decodes to the code point of the same
// value, so it comes back unchanged. Characters outside the page, U+0080 among them, encode as
// "?".
TEST(AnsiCodePageTest, DecodesAndEncodesWindows1252) {
    const QByteArray bytes("a\xE7\xE3o \x80 \x93x\x94 \x81\xFF");
    const QString texto = DecodificaAnsi(bytes);
    EXPECT_EQ(texto, QString::fromUtf8("ação € “x” \u0081ÿ"));
    EXPECT_EQ(CodificaAnsi(texto), bytes);
    EXPECT_EQ(CodificaAnsi(QString::fromUtf8("ĉ\u0080")), QByteArray("??"));
    // Every byte survives the way there and back.
    QByteArray todos;
    for (int b = 0; b < 256; ++b) {
        todos.append(static_cast<char>(b));
    }
    EXPECT_EQ(CodificaAnsi(DecodificaAnsi(todos)), todos);
}

} // namespace
