// The updater's error dialog: caption, sizes and placement of its parts, the memo's text,
// and what each way of leaving it answers.

#include "ui/UpdateErrorDialog.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace backupov;

namespace {

// The text uses CR LF line breaks. The memo shows them as LF, while `texto()` must give back the
// string exactly as passed.
const QString Texto = QStringLiteral(
    "O Banco de Dados não foi Atualizado!\r\n\r\nOcorreu um Erro ao tentar executar:\r\n\r\n"
    "INSERT INTO T VALUES (1)\r\n  , (2);");

TEST(TelaErroAtualizacao, CaptionSizesAndText) {
    // The window size comes from the size passed in: 507 × 1.2 = 608.4 → 608, and 383 × 0.94 =
    // 360.02 → 360.
    TelaErroAtualizacao tela(QSize(507, 383), Texto);
    EXPECT_EQ(tela.windowTitle(), QStringLiteral("Erro de Atualização"));
    EXPECT_EQ(tela.size(), QSize(608, 360)); // 120 % of 507, 94 % of 383, rounded
    auto* continuar = tela.findChild<QPushButton*>(QStringLiteral("btnContinuar"));
    auto* fechar = tela.findChild<QPushButton*>(QStringLiteral("btnFechar"));
    auto* memo = tela.findChild<QPlainTextEdit*>(QStringLiteral("memoErro"));
    ASSERT_TRUE(continuar && fechar && memo);
    EXPECT_EQ(continuar->text(), QStringLiteral("Continua&r"));
    EXPECT_EQ(fechar->text(), QStringLiteral("&Fechar"));
    // The buttons sit 2 px below the panel's top and are 4 px shorter than the panel. Fechar
    // starts at 5 + 90 + 7 = 102, leaving a 7 px gap after Continuar.
    EXPECT_EQ(continuar->geometry(), QRect(5, 2, 90, TelaErroAtualizacao::AlturaPainel - 4));
    EXPECT_EQ(fechar->geometry(), QRect(5 + 90 + 7, 2, 90, TelaErroAtualizacao::AlturaPainel - 4));
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Every CR LF in the input appears as a single LF in the memo.
    EXPECT_EQ(memo->toPlainText(),
              QStringLiteral("O Banco de Dados não foi Atualizado!\n\nOcorreu um Erro ao tentar "
                             "executar:\n\nINSERT INTO T VALUES (1)\n  , (2);"));
    EXPECT_EQ(tela.texto(), Texto);
}

// Only Continuar answers true. Fechar, the close box and Escape (reject) all answer false.
TEST(TelaErroAtualizacao, OnlyContinuarGoesOn) {
    struct Caso {
        const char* nome;
        std::function<void(TelaErroAtualizacao&)> acao;
        bool resultado;
    };
    const std::vector<Caso> casos = {
        {"Continua&r",
         [](TelaErroAtualizacao& t) {
             t.findChild<QPushButton*>(QStringLiteral("btnContinuar"))->click();
         },
         true},
        {"&Fechar",
         [](TelaErroAtualizacao& t) {
             t.findChild<QPushButton*>(QStringLiteral("btnFechar"))->click();
         },
         false},
        {"close box", [](TelaErroAtualizacao& t) { t.close(); }, false},
        {"Escape", [](TelaErroAtualizacao& t) { t.reject(); }, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        TelaErroAtualizacao tela(QSize(507, 383), Texto);
        bool modal = false;
        // A zero-time single shot runs once `pergunta` has entered its modal loop. It therefore
        // sees the dialog open and modal, then leaves it through the case's action. Tying it to
        // `tela` keeps it from outliving the dialog.
        QTimer::singleShot(0, &tela, [&] {
            modal = tela.isModal() && tela.isVisible();
            c.acao(tela);
        });
        // `pergunta` blocks until the dialog closes and returns the answer for the way it was
        // left.
        EXPECT_EQ(tela.pergunta(), c.resultado);
        EXPECT_TRUE(modal);
    }
}

} // namespace
