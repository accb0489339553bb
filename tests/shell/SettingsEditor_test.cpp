// The checks of "Adicionar": their order, and what counts as a port and a file.

#include "shell/SettingsEditor.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;
using F = EditorBackupsAdicionais::Falha;

// Each case starts from a request that passes every check and then changes it. Most cases break
// two fields, so the expected failure shows which check comes first. For example, "no system
// chosen" also clears the host but must give Sistema, so the system is checked before the host.
TEST(SettingsEditorChecks, FirstFailingCheckInOrder) {
    const QString pasta = t::scratchDir(QStringLiteral("settings-checks"));
    const QString arquivo = pasta + QStringLiteral("/banco.fdb");
    t::writeFile(arquivo, "x");
    struct Caso {
        const char* nome;
        std::function<void(EditorBackupsAdicionais::Pedido&)> muda;
        F esperado;
    };
    const std::vector<Caso> casos = {
        {"all given", [](auto&) {}, F::Nenhuma},
        {"no system chosen",
         [](auto& p) {
             p.semSistema = true;
             p.host.clear();
         },
         F::Sistema},
        {"blank description while shown",
         [](auto& p) {
             p.descricao = QStringLiteral("   ");
             p.host.clear();
         },
         F::Descricao},
        {"description hidden is not checked",
         [](auto& p) {
             p.descricaoVisivel = false;
             p.descricao.clear();
         },
         F::Nenhuma},
        {"blank host before port",
         [](auto& p) {
             p.host = QStringLiteral(" ");
             p.porta.clear();
         },
         F::Host},
        {"blank port before path",
         [](auto& p) {
             p.porta = QStringLiteral("  ");
             p.caminho.clear();
         },
         F::Porta},
        {"port with letters", [](auto& p) { p.porta = QStringLiteral("30a0"); }, F::PortaInvalida},
        {"port zero", [](auto& p) { p.porta = QStringLiteral("0"); }, F::PortaInvalida},
        {"port above 65535", [](auto& p) { p.porta = QStringLiteral("65536"); }, F::PortaInvalida},
        {"negative port", [](auto& p) { p.porta = QStringLiteral("-1"); }, F::PortaInvalida},
        {"highest port", [](auto& p) { p.porta = QStringLiteral("65535"); }, F::Nenhuma},
        {"path names a folder", [&](auto& p) { p.caminho = pasta; }, F::Caminho},
        {"path missing", [&](auto& p) { p.caminho = pasta + QStringLiteral("/no.fdb"); },
         F::Caminho},
    };
    for (const Caso& c : casos) {
        EditorBackupsAdicionais::Pedido p;
        p.codigo = EditorBackupsAdicionais::CodigoOutros;
        p.descricaoVisivel = true;
        p.descricao = QStringLiteral("NOVO");
        p.host = QStringLiteral("srv");
        p.porta = QStringLiteral("3050");
        p.caminho = arquivo;
        c.muda(p);
        // verifica is static and answers only the first failing check, or Nenhuma.
        EXPECT_EQ(EditorBackupsAdicionais::verifica(p), c.esperado) << c.nome;
    }
}

TEST(SettingsEditorChecks, MessagesOfTheChecks) {
    EXPECT_EQ(EditorBackupsAdicionais::mensagem(F::Descricao),
              QStringLiteral("Por favor, Informe uma descrição"));
    EXPECT_EQ(EditorBackupsAdicionais::mensagem(F::Host),
              QStringLiteral("Por favor, informe um host de conexão"));
    EXPECT_EQ(EditorBackupsAdicionais::mensagem(F::Porta),
              QStringLiteral("Por favor, informe uma porta de conexão"));
    EXPECT_EQ(EditorBackupsAdicionais::mensagem(F::Caminho),
              QStringLiteral("Por favor, Selecione um arquivo valido"));
}

TEST(SettingsEditorChecks, FamilySelectionStatementText) {
    // The first argument is the backup value to store and the second is the family code. The whole
    // statement, with its runs of spaces, must match exactly; in it the codes 8 to 13, 18 and 21
    // to 23 make up family 8, and codes 1 and 2 make up family 1.
    EXPECT_EQ(EditorBackupsAdicionais::sqlSelecaoFamilia(0, 8),
              QStringLiteral(
                  "update sistemas set backup = 0 where codigo in (select s.CODIGO "
                  "                 from sistemas s                  where CASE "
                  "                      WHEN (CODIGO IN (8, 9, 10, 11, 12, 13, 18, 21, 22, 23)) "
                  "THEN 8                       WHEN (CODIGO IN (1, 2)) THEN 1 "
                  "                    ELSE CODIGO                   END=8)"));
}
