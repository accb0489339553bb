// The remote path rule of the folder walks and the local folder helper.

#include "transfer/RemoteFolders.h"

#include <gtest/gtest.h>

using namespace backupov;

namespace {

// Both '/' and '\' split levels, and empty pieces vanish. For example, "/a\\/b" (that is /a\/b)
// yields "a", "b", and "\\" alone yields none.
TEST(NiveisPastaRemota, BarrasInvertidasDuplasEVaziasSomem) {
    const struct {
        const char* caminho;
        QStringList niveis;
    } casos[] = {
        {"/dir1//dir2/", {"dir1", "dir2"}},
        {"dir1\\dir2", {"dir1", "dir2"}},
        {"\\\\servidor\\\\base\\", {"servidor", "base"}},
        {"/a\\/b", {"a", "b"}},
        {"///a////b///", {"a", "b"}},
        {"/", {}},
        {"", {}},
        {"\\", {}},
        // Blanks and dots are names like any other; nothing is trimmed.
        {"/2026/03/SISTEMA X/ Entidade ", {"2026", "03", "SISTEMA X", " Entidade "}},
        {"a/./..", {"a", ".", ".."}},
    };
    for (const auto& c : casos) {
        // Streaming the raw case string names the failing path in the output.
        EXPECT_EQ(NiveisPastaRemota(QString::fromUtf8(c.caminho)), c.niveis) << c.caminho;
    }
}

// A level is accepted only as a single name that stays in its folder. Empty, "." and "..", any
// separator, text made only of whitespace and control characters anywhere are rejected, while
// blanks around other characters are kept.
TEST(NivelRemotoValido, SoUmNomeQueFicaNaPastaServe) {
    const struct {
        const char* nivel;
        bool valido;
    } casos[] = {
        {"E123", true},       {"SISTEMA X", true}, {"...", true},
        {".oculto", true},    {"a..b", true},      {" .. ", true},
        {"Entidade ç", true}, {"", false},         {".", false},
        {"..", false},        {"a/b", false},      {"/", false},
        {"a\\b", false},      {"\\", false},       {"../../../../espelho/ESCAPED", false},
        {" ", false},         {"   ", false},      {"\t", false},
        {"\u00a0", false},    {"E\n1", false},     {"E1\n", false},
        {"E\r1", false},      {"E\t1", false},     {"E\1771", false},
        {"E\u00851", false},  {" E1 ", true},      {"E 1", true},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(NivelRemotoValido(QString::fromUtf8(c.nivel)), c.valido) << c.nivel;
    }
}

// A single '/' is added only when the path does not already end in one. An empty path becomes "/".
TEST(IncluiBarra, TerminaNoSeparadorUmaVezSo) {
    const struct {
        const char* caminho;
        const char* esperado;
    } casos[] = {
        {"/srv/repositorio", "/srv/repositorio/"},
        {"/srv/repositorio/", "/srv/repositorio/"},
        {"", "/"},
        {"/", "/"},
        {"relativo", "relativo/"},
    };
    for (const auto& c : casos) {
        // Comparing as std::string against the expected char literal prints both sides as text on
        // failure.
        EXPECT_EQ(IncluiBarra(QString::fromUtf8(c.caminho)).toStdString(), c.esperado) << c.caminho;
    }
}

} // namespace
