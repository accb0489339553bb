// The run window behind a run's progress (AndamentoExecucao): one window per run, a
// new run replacing the last one's window, "&Esconder" passed on, and calls that find no
// window (between runs, after the operator closed it) dropped.

#include "shell/TrayMenu.h"
#include "ui/RunWindowUi.h"
#include "ui/TrayUi.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace backupov;
using janelas::AndamentoEmJanela;

namespace {

void liberaPendentes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(RunWindowUiTest, OneWindowPerRunAndCallsWithoutAWindowAreDropped) {
    AndamentoEmJanela a;
    int escondida = 0;
    QObject::connect(&a, &AndamentoEmJanela::escondida, [&] { ++escondida; });

    // Between runs there is no window; the calls find nothing to do.
    a.andamentoLinha(QStringLiteral("perdida"));
    a.envioProgresso(QStringLiteral("Transferindo: 1/kb."), 1024, 2048);
    a.mostra();
    EXPECT_EQ(a.janela(), nullptr);

    a.andamentoAbre();
    QPointer<janelas::JanelaAndamento> primeira = a.janela();
    ASSERT_FALSE(primeira.isNull());
    EXPECT_TRUE(primeira->isVisible());
    a.andamentoTitulo(QStringLiteral("Realizando Backup do banco \" A \""));
    a.andamentoLinha(QStringLiteral("linha da primeira"));
    a.envioInicia();
    a.envioProgresso(QStringLiteral("Transferindo: 2/kb."), 2048, qint64(6) << 30);
    EXPECT_EQ(primeira->windowTitle(), QStringLiteral("Realizando Backup do banco \" A \""));
    EXPECT_EQ(primeira->linhas(), QStringList{QStringLiteral("linha da primeira")});
    EXPECT_EQ(primeira->maximoBytes(), qint64(6) << 30);

    // "&Esconder" reaches the tray; "Mostrar Andamento" brings the window back.
    primeira->findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    EXPECT_EQ(escondida, 1);
    EXPECT_FALSE(primeira->isVisible());
    a.mostra();
    EXPECT_TRUE(primeira->isVisible());

    // The next run gets a new window with an empty log; the last one goes.
    a.andamentoAbre();
    ASSERT_NE(a.janela(), nullptr);
    EXPECT_NE(a.janela(), primeira.data());
    EXPECT_TRUE(a.janela()->linhas().isEmpty());
    liberaPendentes();
    EXPECT_TRUE(primeira.isNull());
    // A run that starts while the operator keeps the progress hidden.
    a.andamentoOculta();
    EXPECT_FALSE(a.janela()->isVisible());

    // The operator closes the window: the run goes on without one.
    QPointer<janelas::JanelaAndamento> segunda = a.janela();
    a.mostra();
    segunda->close();
    liberaPendentes();
    EXPECT_TRUE(segunda.isNull());
    EXPECT_EQ(a.janela(), nullptr);
    a.andamentoLinha(QStringLiteral("depois de fechada"));
    a.andamentoFecha();

    // The end of a run lets its window go.
    a.andamentoAbre();
    QPointer<janelas::JanelaAndamento> terceira = a.janela();
    a.andamentoFecha();
    EXPECT_EQ(a.janela(), nullptr);
    liberaPendentes();
    EXPECT_TRUE(terceira.isNull());
    EXPECT_EQ(escondida, 1);
}

// In the tray: "&Esconder" sets the hidden flag and shows "Mostrar Andamento" in the menu.
TEST(RunWindowUiTest, HidingTheWindowShowsMostrarAndamentoInTheTrayMenu) {
    TrayUi bandeja;
    MenuBandeja menu(bandeja);
    bandeja.aoMudarAndamento = [&](bool v) { menu.setMostrarAndamentoVisivel(v); };
    menu.MenuInicial({}, ListaIconesSistema{});
    AndamentoEmJanela andamento;
    Flag oculto;
    janelas::ligaBandeja(andamento, bandeja, oculto);
    QAction* mostrar = bandeja.menu().findChild<QAction*>(QStringLiteral("MnuAndamento"));
    ASSERT_NE(mostrar, nullptr);
    EXPECT_FALSE(mostrar->isVisible());

    andamento.andamentoAbre();
    ASSERT_NE(andamento.janela(), nullptr);
    andamento.janela()->findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    EXPECT_TRUE(static_cast<bool>(oculto));
    mostrar = bandeja.menu().findChild<QAction*>(QStringLiteral("MnuAndamento"));
    ASSERT_NE(mostrar, nullptr);
    EXPECT_TRUE(mostrar->isVisible());
    EXPECT_FALSE(andamento.janela()->isVisible());
}
