// The mirror's action letters and the remote place of a local file: only what lies below
// the monitored folder reaches the server, level by level.

#include "mirror/FolderMirror.h"

#include <gtest/gtest.h>

using namespace backupov;

TEST(EnvioPendente, ActionCodesAndLettersRoundTripAsTheTableSays) {
    struct Caso {
        int codigo;
        const char* letra;
        int lidoDeVolta;
    };
    // Codes 1 and 3 both write "D", so 3 reads back as 1. Codes 4 and -1 write an empty letter,
    // which reads back as -1.
    for (const Caso& c : {Caso{0, "I", 0}, Caso{1, "D", 1}, Caso{2, "A", 2}, Caso{3, "D", 1},
                          Caso{4, "", -1}, Caso{-1, "", -1}}) {
        SCOPED_TRACE(c.codigo);
        EXPECT_EQ(LetraAcao(c.codigo), QString::fromLatin1(c.letra));
        EXPECT_EQ(CodigoAcao(LetraAcao(c.codigo)), c.lidoDeVolta);
    }
    // "R" reads as 3 even though no code here writes "R".
    EXPECT_EQ(CodigoAcao(QStringLiteral("R")), 3);
    // Only an exact single upper-case letter is read: lower case, two letters and a space all give
    // -1.
    for (const char* outra : {"X", "i", "ID", " ", "r"}) {
        EXPECT_EQ(CodigoAcao(QString::fromLatin1(outra)), -1) << outra;
    }
}

TEST(EnvioPendente, TheRemotePlaceComesOnlyFromTheLevelsBelowTheMonitoredFolder) {
    const QString m = QStringLiteral("/srv/repo/ARQUIVOS");
    struct Caso {
        QString pasta;
        QString arquivo;
        bool valido;
        QStringList pastas;
        QString nome;
    };
    // A trailing slash on the folder is accepted. Any ".", "..", empty level, trailing slash or
    // backslash rejects the whole path. So does a sibling that merely shares the folder's prefix
    // ("-irma"), a case difference, the folder itself or an empty folder. "..." is an ordinary
    // name.
    const std::vector<Caso> casos{
        {m, m + "/docs/a.pdf", true, {"docs"}, "a.pdf"},
        {m + "/", m + "/a.pdf", true, {}, "a.pdf"},
        {m, m + "/x y/ção/'q'.txt", true, {"x y", "ção"}, "'q'.txt"},
        {m, m + "/...", true, {}, "..."},
        {m, m + "/a/../../../etc/passwd", false, {}, {}},
        {m, m + "/../fora.txt", false, {}, {}},
        {m, m + "/./a.txt", false, {}, {}},
        {m, m + "//a.txt", false, {}, {}},
        {m, m + "/pasta/", false, {}, {}},
        {m, m + "/a\\..\\b.txt", false, {}, {}},
        {m, m + "-irma/a.txt", false, {}, {}},
        {m, "/srv/repo/arquivos/a.txt", false, {}, {}},
        {m, m, false, {}, {}},
        {QString(), "/a.txt", false, {}, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.arquivo.toStdString());
        const std::optional<CaminhoRemoto> r = CaminhoNoEspelho(c.pasta, c.arquivo);
        // ASSERT ends the test at the first wrong verdict, so levels and name are compared only
        // for accepted paths.
        ASSERT_EQ(r.has_value(), c.valido);
        if (r) {
            EXPECT_EQ(r->pastas, c.pastas);
            EXPECT_EQ(r->nome, c.nome);
        }
    }
}

TEST(EnvioPendente, AnEntityMustNameOneFolder) {
    // "..." names a folder, while ".", "..", empty text and any slash or backslash do not.
    for (const char* boa : {"X", "Entidade 1", "ção", "..."}) {
        EXPECT_TRUE(EntidadeValida(QString::fromUtf8(boa))) << boa;
    }
    for (const char* ruim : {"", ".", "..", "a/b", "/x", "a\\b"}) {
        EXPECT_FALSE(EntidadeValida(QString::fromUtf8(ruim))) << ruim;
    }
}
