// The tray face: the menu it builds from the core's model and the clicks it hands back,
// the balloons' kinds and time-outs, the animation's timer (running only during a
// backup), the tool tip, and the modal boxes (the password prompt hides what is typed).

#include "shell/TrayMenu.h"
#include "support/GuiSupport.h"
#include "ui/TrayUi.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace backupov;
using backupov::test::comModal;
using backupov::test::esperaAte;
using Acao = ItemMenuBandeja::Acao;

namespace {

// Runs the event loop for `ms`.
void espera(int ms) {
    // Polls the event loop in slices of at most 20 ms, so timers and repaints that fall due during
    // the wait are handled. Only the clock ends it, never a condition, so the call always lasts at
    // least `ms`.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Only code 3 gets a picture index (3); every other code gets none. This gives the menu test one
// action with an icon and one without. Every record is marked `backup = 1`.
RegistroSistema registro(int codigo, const char* descricao) {
    RegistroSistema r;
    r.CODIGO = codigo;
    r.DESCRICAO = QString::fromUtf8(descricao);
    r.ICONE = codigo == 3 ? std::optional<int>(3) : std::nullopt;
    r.backup = 1;
    return r;
}

// The second description holds an ampersand. The menu stores it doubled ("P&&D"), so Qt shows a
// literal & instead of taking it as a mnemonic.
const std::vector<RegistroSistema> sistemas = {registro(3, "GESTÃO"), registro(5, "P&D")};

// Flattens a menu into one string per action: separators become "-" and hidden actions are wrapped
// in brackets. One list comparison then checks order, text and visibility together.
QStringList textos(QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions()) {
        const QString t = a->isSeparator() ? QStringLiteral("-") : a->text();
        out << (a->isVisible() ? t : QLatin1Char('[') + t + QLatin1Char(']'));
    }
    return out;
}

} // namespace

// `aoClicar` collects the items the tray hands back. `aoMudarAndamento` forwards visibility
// changes to the shell menu, which owns the actions.
TEST(TrayUi, ShowsTheModelsMenuAndHandsClicksBack) {
    TrayUi ui;
    const ListaIconesSistema icones;
    MenuBandeja menu(ui);
    std::vector<ItemMenuBandeja> clicados;
    ui.aoClicar = [&](const ItemMenuBandeja& i) { clicados.push_back(i); };
    ui.aoMudarAndamento = [&](bool v) { menu.setMostrarAndamentoVisivel(v); };

    // The start-up menu lists the records first, then a separator and the commands, with Mostrar
    // Andamento present but hidden (bracketed).
    menu.MenuInicial(sistemas, icones);
    EXPECT_EQ(textos(ui.menu()),
              (QStringList{"GESTÃO", "P&&D", "-", "Iniciar Backup Geral", "Configurações",
                           "Restaurar", "Verificar Atualizações", "Renviar Backup", "-",
                           "Reiniciar Servidor", "-", "[Mostrar Andamento]", "Sair"}));
    EXPECT_TRUE(ui.icone().isVisible());
    EXPECT_EQ(ui.icone().contextMenu(), &ui.menu());
    // Action 0 is GESTÃO (code 3, which has a picture index); action 1 is P&D (code 5, which has
    // none).
    EXPECT_FALSE(ui.menu().actions()[0]->icon().isNull()) << "the record's picture";
    EXPECT_TRUE(ui.menu().actions()[1]->icon().isNull()) << "a record without a picture";

    // A run shows "Mostrar Andamento": the same actions, one more visible.
    QAction* sair = ui.menu().findChild<QAction*>(QStringLiteral("Sair1"));
    ASSERT_NE(sair, nullptr);
    ui.mostrarAndamentoVisivel(true);
    EXPECT_TRUE(ui.menu().findChild<QAction*>(QStringLiteral("MnuAndamento"))->isVisible());
    EXPECT_EQ(ui.menu().findChild<QAction*>(QStringLiteral("Sair1")), sair);

    // A click reaches the handler once control is back in the event loop.
    ui.menu().findChild<QAction*>(QStringLiteral("Sistema_5"))->trigger();
    EXPECT_TRUE(clicados.empty());
    esperaAte([&] { return !clicados.empty(); }, 2000);
    ASSERT_EQ(clicados.size(), 1u);
    // The clicked record's code comes back as the tag, with the Sistema action.
    EXPECT_EQ(clicados[0].acao, Acao::Sistema);
    EXPECT_EQ(clicados[0].tag, 5);

    // A command that rebuilds the menu from inside its click (MontaMenu after the
    // settings window) leaves a working menu.
    ui.aoClicar = [&](const ItemMenuBandeja& i) {
        clicados.push_back(i);
        menu.MontaMenu(sistemas, icones);
    };
    ui.menu().findChild<QAction*>(QStringLiteral("Configuraes1"))->trigger();
    esperaAte([&] { return clicados.size() == 2; }, 2000);
    // Destroys any objects the rebuild left for deferred deletion. Without this, `textos` could
    // still see old actions alongside the new ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The rebuilt menu differs from the start-up one: the records come in the other order, the
    // resend entry has its other wording, and Mostrar Andamento stays visible.
    EXPECT_EQ(textos(ui.menu()),
              (QStringList{"P&&D", "GESTÃO", "-", "Iniciar Backup Geral", "Configurações",
                           "Restaurar", "Verificar Atualizações", "Reenviar backup", "-",
                           "Reiniciar Servidor", "-", "Mostrar Andamento", "Sair"}));
    EXPECT_FALSE(ui.menu().findChild<QAction*>(QStringLiteral("Sistema_5"))->icon().isNull())
        << "picture 0 for a code without its own";
}

// Each row pairs a balloon kind and the time-out asked for with the icon and time actually used. A
// time-out of 0 becomes 10000 ms; non-zero ones are kept (3000 stays 3000).
TEST(TrayUi, BalloonKindsAndTimeOuts) {
    TrayUi ui;
    const struct {
        Avisos::Balao kind;
        int tempo;
        QSystemTrayIcon::MessageIcon icone;
        int mostrado;
    } casos[] = {
        {Avisos::Balao::Informacao, 0, QSystemTrayIcon::Information, 10000},
        {Avisos::Balao::Erro, 0, QSystemTrayIcon::Critical, 10000},
        {Avisos::Balao::Aviso, 0, QSystemTrayIcon::Warning, 10000},
        {Avisos::Balao::Nenhum, 0, QSystemTrayIcon::NoIcon, 10000},
        {Avisos::Balao::Informacao, 10000, QSystemTrayIcon::Information, 10000},
        {Avisos::Balao::Aviso, 3000, QSystemTrayIcon::Warning, 3000},
    };
    // Each call replaces `ultimoBalao`. The ASSERT ends the test at the first call that records
    // nothing.
    for (const auto& c : casos) {
        ui.balao(TituloAviso, QStringLiteral("texto"), c.tempo, c.kind);
        ASSERT_TRUE(ui.ultimoBalao());
        EXPECT_EQ(ui.ultimoBalao()->titulo, TituloAviso);
        EXPECT_EQ(ui.ultimoBalao()->icone, c.icone);
        EXPECT_EQ(ui.ultimoBalao()->tempoMs, c.mostrado);
    }
}

TEST(TrayUi, TheAnimationTimerRunsOnlyDuringABackup) {
    TrayUi ui;
    // The resting icon's cache key lets the test detect, further down, that the animation really
    // swapped the icon.
    const qint64 repouso = ui.icone().icon().cacheKey();
    EXPECT_FALSE(ui.timerAnimacao().isActive()) << "nothing wakes the agent at rest";
    // At 200 ms per frame, three different frames show up well inside the 5 s wait below.
    EXPECT_EQ(ui.timerAnimacao().interval(), 200);

    ui.animacaoBandeja(true);
    EXPECT_TRUE(ui.timerAnimacao().isActive());
    QSet<int> vistos;
    // Samples the current frame on every poll; three distinct values prove the cycle is advancing.
    esperaAte(
        [&] {
            vistos.insert(ui.quadro());
            return vistos.size() >= 3;
        },
        5000);
    EXPECT_GE(vistos.size(), 3) << "frames change while a backup runs";
    EXPECT_NE(ui.icone().icon().cacheKey(), repouso);
    ui.animacaoBandeja(true); // a second start does not restart the cycle or add a timer
    EXPECT_TRUE(ui.timerAnimacao().isActive());

    // Stopping resets the frame to 0 and shows frame 0's picture. The pictures are compared as
    // 32-pixel images, because two separately built icons have different cache keys.
    ui.animacaoBandeja(false);
    EXPECT_FALSE(ui.timerAnimacao().isActive());
    EXPECT_EQ(ui.quadro(), 0);
    EXPECT_EQ(ui.icone().icon().pixmap(32).toImage(),
              TrayUi::quadroBandeja(0).pixmap(32).toImage());
}

TEST(TrayUi, HintIsTheToolTip) {
    TrayUi ui;
    // The hint becomes the tool tip unchanged, trailing space included.
    ui.dicaBandeja(QStringLiteral("OV-Backup Automático Versão.: 1.2.3.4 Conexão Ativa! "));
    EXPECT_EQ(ui.icone().toolTip(),
              QStringLiteral("OV-Backup Automático Versão.: 1.2.3.4 Conexão Ativa! "));
}

TEST(TrayUi, PasswordPromptHidesTheAnswerAndCancelGivesNothing) {
    TrayUi ui;
    // `comModal` is set up before `pedeSenha`, because `pedeSenha` does not return until the
    // dialog closes. The lambda inspects the open dialog and answers it.
    comModal<QInputDialog>([](QInputDialog* d) {
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Senha de Liberação"));
        EXPECT_EQ(d->labelText(), QStringLiteral("Digite aqui a Senha Tekal"));
        // Both the dialog's echo mode and its line edit's are checked; the typed text must be
        // masked in the field itself.
        EXPECT_EQ(d->textEchoMode(), QLineEdit::Password);
        auto* campo = d->findChild<QLineEdit*>();
        ASSERT_NE(campo, nullptr);
        EXPECT_EQ(campo->echoMode(), QLineEdit::Password);
        campo->insert(QStringLiteral("Ab3x9"));
        d->accept();
    });
    EXPECT_EQ(ui.pedeSenha(QStringLiteral("Senha de Liberação"),
                           QStringLiteral("Digite aqui a Senha Tekal")),
              std::optional<QString>(QStringLiteral("Ab3x9")));

    // Text is typed before rejecting, to show that Cancel discards it: `pedeSenha` gives nullopt,
    // not the typed text.
    comModal<QInputDialog>([](QInputDialog* d) {
        d->findChild<QLineEdit*>()->insert(QStringLiteral("digitado"));
        d->reject();
    });
    EXPECT_EQ(ui.pedeSenha(QStringLiteral("Senha de Liberação"),
                           QStringLiteral("Digite aqui a Senha Tekal")),
              std::nullopt);
}

TEST(TrayUi, MessageBoxesAndConfirmation) {
    TrayUi ui;
    comModal<QMessageBox>([](QMessageBox* m) {
        EXPECT_EQ(m->windowTitle(), QStringLiteral("Atenção!"));
        EXPECT_EQ(m->text(), QStringLiteral("Senha Inválida!!"));
        EXPECT_EQ(m->icon(), QMessageBox::Warning);
        m->accept();
    });
    // `Avisos::Icone::Aviso` must come out as `QMessageBox::Warning`.
    ui.mensagem(QStringLiteral("Atenção!"), QStringLiteral("Senha Inválida!!"),
                Avisos::Icone::Aviso);

    // Yes must answer true and No false; each pass clicks the standard button and checks what
    // `confirma` returns.
    for (const auto& [botao, resposta] :
         {std::pair{QMessageBox::Yes, true}, std::pair{QMessageBox::No, false}}) {
        const QMessageBox::StandardButton b = botao;
        // `b` is captured by value, so each pass's lambda clicks its own button.
        comModal<QMessageBox>([b](QMessageBox* m) {
            EXPECT_EQ(m->windowTitle(), QStringLiteral("Confirmação!"));
            EXPECT_EQ(m->icon(), QMessageBox::Question);
            EXPECT_EQ(m->standardButtons(), QMessageBox::Yes | QMessageBox::No);
            m->button(b)->click();
        });
        EXPECT_EQ(ui.confirma(QStringLiteral("Confirmação!"),
                              QStringLiteral("Deseja realmente sair do Backup Automático?")),
                  resposta);
    }
}

// The tray on a desktop with a real tray host (scripts/tray-pictures: Xvfb and trayer):
// the whole screen saved as PNG files in $BACKUPOV_SCREENS_DIR, one per state: the menu at
// start-up and after MontaMenu, each balloon kind, the password prompt, the icon turning.
TEST(TrayPictures, OfTheTrayOnADesktop) {
    // Without the folder variable, the test is skipped, so ordinary runs take no pictures.
    const QString pasta = qEnvironmentVariable("BACKUPOV_SCREENS_DIR");
    if (pasta.isEmpty()) {
        GTEST_SKIP() << "pictures are taken by scripts/tray-pictures";
    }
    // Waits up to 10 s for a tray host to register on the display before anything is shown.
    ASSERT_TRUE(esperaAte([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "no tray host on this display";
    QDir().mkpath(pasta);
    // Waits 700 ms, grabs the whole primary screen (window id 0) and saves `<nome>.png`. An ASSERT
    // inside the lambda only returns from the lambda, not from the test.
    const auto fotografa = [&pasta](const char* nome) {
        espera(700); // the tray host and the compositor-less X server catch up
        const QPixmap tela = QGuiApplication::primaryScreen()->grabWindow(0);
        ASSERT_FALSE(tela.isNull());
        ASSERT_TRUE(tela.save(pasta + QLatin1Char('/') + QString::fromLatin1(nome) +
                              QStringLiteral(".png")))
            << nome;
    };

    TrayUi ui;
    const ListaIconesSistema icones;
    MenuBandeja menu(ui);
    // Three records, so the pictured menu has more than one record line with a picture.
    const std::vector<RegistroSistema> tres = {registro(3, "GESTÃO"), registro(5, "FOLHA"),
                                               registro(8, "CONTÁBIL")};
    ui.dicaBandeja(QStringLiteral("OV-Backup Automático Versão.: 1.0.0.0 Conexão Ativa! "));
    menu.MenuInicial(tres, icones);
    fotografa("bandeja");

    // Pops the menu at the icon's bottom-left when the tray reports a valid geometry, otherwise at
    // a fixed point near the top of the screen.
    const QRect area = ui.icone().geometry();
    const QPoint ponto = area.isValid() ? area.bottomLeft() : QPoint(700, 30);
    ui.menu().popup(ponto);
    fotografa("menu-inicial");
    ui.menu().hide();

    // The rebuilt menu is pictured with Mostrar Andamento shown, as it appears while a backup
    // runs.
    menu.MontaMenu(tres, icones);
    menu.setMostrarAndamentoVisivel(true);
    ui.menu().popup(ponto);
    fotografa("menu-montamenu");
    ui.menu().hide();

    // One row per balloon kind, with the title and text to show. Only the last row asks for an
    // explicit time-out.
    const struct {
        const char* nome;
        QString titulo, texto;
        int tempo;
        Avisos::Balao kind;
    } baloes[] = {
        {"balao-informacao", TituloInformacao,
         QStringLiteral("Backup do Banco \" GESTÃO \" iniciado as \" 10:00:00 hs. \" "), 0,
         Avisos::Balao::Informacao},
        {"balao-erro", QStringLiteral("Error!!"),
         QStringLiteral("Não foi possível o envio para o ftp \"Falha na conexão\" Banco\"GESTÃO\""),
         0, Avisos::Balao::Erro},
        {"balao-aviso", TituloAviso, ComandosBandeja::TextoConfiguracoesOcupado, 0,
         Avisos::Balao::Aviso},
        {"balao-nenhum", QStringLiteral("Restart Server"), QStringLiteral("Processo concluido"),
         10000, Avisos::Balao::Nenhum},
    };
    for (const auto& b : baloes) {
        ui.balao(b.titulo, b.texto, b.tempo, b.kind);
        fotografa(b.nome);
    }

    // The picture is taken while the dialog is open with masked text in it; the dialog is then
    // rejected.
    comModal<QInputDialog>([&](QInputDialog* d) {
        d->findChild<QLineEdit*>()->insert(QStringLiteral("segredo"));
        fotografa("senha");
        d->reject();
    });
    // The answer is ignored; only the picture matters here.
    ui.pedeSenha(QStringLiteral("Senha de Liberação"), QStringLiteral("Digite aqui a Senha Tekal"));

    ui.animacaoBandeja(true);
    // Waits three animation intervals, so the icon has moved past frame 0 when the picture is
    // taken.
    espera(3 * TrayUi::IntervaloAnimacao);
    fotografa("bandeja-animada");
    ui.animacaoBandeja(false);
}
