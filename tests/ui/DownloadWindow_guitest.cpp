// The download window over the download's state: its layout, colours and texts, where it
// starts, the grow and shrink animation with its end sizes, the refusal to close while a
// download runs, a real download from the application-server simulator shown in it, and
// pictures of it mid-animation and open (below the run's scratch folder).

#include "support/GuiSupport.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"
#include "ui/DownloadWindow.h"
#include "ui/RunWindow.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace backupov;
namespace t = backupov::test;
using janelas::JanelaDownload;
using t::controle;

namespace {

std::string s(const QString& texto) {
    return texto.toStdString();
}

bool espera(const std::function<bool()>& condicao) {
    return t::esperaAte(condicao, 20000);
}

void salvaFoto(const QImage& imagem, const QString& nome) {
    t::salvaFotoJanela(imagem, nome, 500);
}

// Where the window's bottom edge stays on the screen it is on.
QPoint origem(const QWidget& j) {
    const QScreen* sc = j.screen();
    return JanelaDownload::posicaoInicial(
        sc->geometry(),
        janelas::JanelaAndamento::barraTarefas(sc->geometry(), sc->availableGeometry()));
}

// One animation step as seen: the height and the window's rectangle.
struct Passo {
    int altura;
    QRect geometria;
};

// The real download starts the application-server simulator; the other tests need no server.
class DownloadWindowTest : public t::SimuladorTest {};

} // namespace

TEST_F(DownloadWindowTest, WhereItStarts) {
    const QRect tela(0, 0, 1024, 768);
    const struct {
        const char* caso;
        QRect tela, barra;
        QPoint esperada;
    } casos[] = {
        // 239 x 0.08 = 19.12, truncated; 40 x 1.7 = 68; then 18 above.
        {"taskbar 40 high", tela, {0, 728, 1024, 40}, {766, 682}},
        {"taskbar 31 high: 52.7 truncated", tela, {0, 737, 1024, 31}, {766, 698}},
        {"top edge at -2: 30", tela, {0, -2, 1024, 30}, {766, 720}},
        {"no taskbar", tela, {0, 768, 1024, 0}, {766, 750}},
        {"second screen", {1024, 0, 1280, 1024}, {1024, 984, 1280, 40}, {1024 + 1280 - 258, 938}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        EXPECT_EQ(JanelaDownload::posicaoInicial(c.tela, c.barra), c.esperada);
    }
}

TEST_F(DownloadWindowTest, TextsAndGaugeFollowTheDownload) {
    ProgressoDownload p;
    p.setArquivo(QStringLiteral("antes.sql"));
    JanelaDownload j(p);
    EXPECT_FALSE(j.isVisible());
    EXPECT_EQ(j.estado(), JanelaDownload::Estado::Oculta);
    EXPECT_TRUE(j.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(j.width(), 239);

    auto* titulo = controle<QLabel>(j, "Lb_Titulo");
    auto* arquivo = controle<QLabel>(j, "Lb_Arquivo");
    auto* status = controle<QLabel>(j, "Lb_Status");
    auto* banner = controle<QLabel>(j, "Img_Banner");
    auto* gauge = controle<QProgressBar>(j, "Gauge1");
    ASSERT_TRUE(titulo && arquivo && status && banner && gauge);

    EXPECT_EQ(titulo->text(), QStringLiteral("Backup"));
    EXPECT_TRUE(titulo->font().bold());
    EXPECT_EQ(titulo->font().pointSize(), 15);
    EXPECT_EQ(banner->geometry(), QRect(0, 0, 239, 43));
    EXPECT_FALSE(banner->pixmap().isNull());
    for (QLabel* l : {titulo, arquivo, status}) {
        EXPECT_EQ(l->alignment(), Qt::AlignCenter) << s(l->objectName());
        EXPECT_EQ(l->width(), 239);
    }
    EXPECT_EQ(gauge->width(), 178);
    EXPECT_EQ(gauge->x(), (239 - 178) / 2);
    EXPECT_FALSE(gauge->isTextVisible());
    // Every control lies within the open height, below the banner.
    for (QWidget* w : {static_cast<QWidget*>(titulo), static_cast<QWidget*>(arquivo),
                       static_cast<QWidget*>(status), static_cast<QWidget*>(gauge)}) {
        EXPECT_GE(w->y(), 43) << s(w->objectName());
        EXPECT_LE(w->geometry().bottom(), 174) << s(w->objectName());
    }

    // What the window was made with is shown; what changes after follows.
    EXPECT_EQ(arquivo->text(), QStringLiteral("antes.sql"));
    p.setArquivo(QStringLiteral("AtualizadorExe.exe"));
    p.setStatus(QString::fromLatin1(ProgressoDownload::EfetuandoDownload));
    EXPECT_EQ(arquivo->text(), QStringLiteral("AtualizadorExe.exe"));
    EXPECT_EQ(status->text(), QStringLiteral("Efetuando Download..."));

    // No block count: an empty gauge, not a busy indicator. The request that finds the end
    // runs the position one past the count: the gauge is full, not left where it was.
    const struct {
        int maximo, posicao, valor;
    } casos[] = {{0, 0, 0}, {4, 1, 1}, {4, 5, 4}, {4, 4, 4}, {1000, 999, 999}};
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.maximo) + " " + std::to_string(c.posicao));
        p.setMaximo(c.maximo);
        p.setPosicao(c.posicao);
        EXPECT_GT(gauge->maximum(), 0);
        EXPECT_EQ(gauge->value(), c.valor);
        if (c.maximo > 0) {
            EXPECT_EQ(gauge->maximum(), c.maximo);
        }
    }
}

TEST_F(DownloadWindowTest, GrowsRefusesToCloseShrinksAndShowsItsColours) {
    ProgressoDownload p;
    JanelaDownload j(p);
    j.setIntervaloPasso(1);
    std::vector<Passo> passos;
    bool fotoCrescendo = false;
    QObject::connect(&j, &JanelaDownload::alturaMudou, [&](int altura) {
        passos.push_back({altura, j.geometry()});
        if (altura == 90 && j.estado() == JanelaDownload::Estado::Crescendo && !fotoCrescendo) {
            fotoCrescendo = true;
            salvaFoto(j.grab().toImage(), QStringLiteral("Download-Crescendo.png"));
        }
    });
    p.setArquivo(QStringLiteral("AtualizadorExe.exe"));
    p.setStatus(QString::fromLatin1(ProgressoDownload::Analisando));

    // A download starts: the window appears with height 0 and grows one pixel a step,
    // its bottom edge where the rule puts it.
    p.setVisivel(true);
    EXPECT_TRUE(j.isVisible());
    EXPECT_FALSE(j.FecharForm());
    EXPECT_EQ(j.estado(), JanelaDownload::Estado::Crescendo);
    EXPECT_EQ(j.altura(), 0);
    const QPoint base = origem(j);
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Aberta; }));
    ASSERT_EQ(passos.size(), 175u);
    for (size_t i = 0; i < passos.size(); ++i) {
        ASSERT_EQ(passos[i].altura, int(i) + 1);
        EXPECT_EQ(passos[i].geometria,
                  QRect(base.x(), base.y() - passos[i].altura, 239, passos[i].altura));
    }
    EXPECT_EQ(j.geometry(), QRect(base.x(), base.y() - 175, 239, 175));
    EXPECT_TRUE(fotoCrescendo);

    // Open, it shows the download in its colours: white ground, a blue bar on grey.
    p.setStatus(QString::fromLatin1(ProgressoDownload::EfetuandoDownload));
    p.setMaximo(10);
    p.setPosicao(5);
    QCoreApplication::processEvents();
    const QImage foto = j.grab().toImage();
    auto* gauge = controle<QProgressBar>(j, "Gauge1");
    ASSERT_NE(gauge, nullptr);
    const QRect g = gauge->geometry();
    const int meio = g.center().y();
    EXPECT_EQ(foto.pixelColor(2, 60), QColor(Qt::white));
    EXPECT_EQ(foto.pixelColor(2, 174), QColor(Qt::white));
    EXPECT_EQ(foto.pixelColor(g.left() + 10, meio), QColor(43, 121, 174));
    EXPECT_EQ(foto.pixelColor(g.left() + g.width() / 2 - 6, meio), QColor(43, 121, 174));
    EXPECT_EQ(foto.pixelColor(g.left() + g.width() / 2 + 6, meio), QColor(204, 204, 204));
    EXPECT_EQ(foto.pixelColor(g.right() - 2, meio), QColor(204, 204, 204));
    salvaFoto(foto, QStringLiteral("Download-Aberta.png"));

    // While the download runs the window will not close.
    EXPECT_FALSE(j.close());
    QCoreApplication::processEvents();
    EXPECT_TRUE(j.isVisible());
    EXPECT_EQ(j.estado(), JanelaDownload::Estado::Aberta);
    EXPECT_EQ(j.height(), 175);

    // The download ends: the window shrinks one pixel a step, moving down, and hides.
    passos.clear();
    p.setVisivel(false);
    EXPECT_TRUE(j.FecharForm());
    EXPECT_EQ(j.estado(), JanelaDownload::Estado::Fechando);
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Oculta; }));
    EXPECT_FALSE(j.isVisible());
    ASSERT_EQ(passos.size(), 175u);
    for (size_t i = 0; i + 1 < passos.size(); ++i) {
        ASSERT_EQ(passos[i].altura, 174 - int(i));
        EXPECT_EQ(passos[i].geometria.top(), base.y() - passos[i].altura);
    }
    EXPECT_EQ(passos.back().altura, 0);
}

TEST_F(DownloadWindowTest, ADownloadThatEndsWhileGrowingShrinksFromWhereItIs) {
    ProgressoDownload p;
    JanelaDownload j(p);
    j.setIntervaloPasso(1);
    std::vector<int> alturas;
    QObject::connect(&j, &JanelaDownload::alturaMudou, [&](int a) { alturas.push_back(a); });

    p.setVisivel(true);
    ASSERT_TRUE(espera([&] { return j.altura() >= 40; }));
    const int topo = j.altura();
    alturas.clear();
    p.setVisivel(false);
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Oculta; }));
    ASSERT_FALSE(alturas.empty());
    EXPECT_EQ(alturas.front(), topo - 1);
    EXPECT_EQ(int(alturas.size()), topo);
    EXPECT_TRUE(std::is_sorted(alturas.rbegin(), alturas.rend()));

    // The next download starts again from height 0 and opens fully.
    alturas.clear();
    p.setVisivel(true);
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Aberta; }));
    EXPECT_EQ(alturas.front(), 1);
    EXPECT_EQ(j.height(), 175);
    p.setVisivel(false);
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Oculta; }));
}

// A real download of many small blocks from the application-server simulator: the window
// grows while the blocks come, follows the gauge, will not close during the download,
// and shrinks away once fb_File has put the file in place.
TEST_F(DownloadWindowTest, ARealDownloadIsShownWhileItRuns) {
    criaPasta(QStringLiteral("janela-download"));
    const QString raiz = pasta_ + QStringLiteral("/files");
    constexpr int TamanhoBloco = 64;
    constexpr int Blocos = 600;
    QByteArray conteudo;
    for (int i = 0; i < Blocos * TamanhoBloco; ++i) {
        conteudo += char((i * 131 + 7) & 0xff);
    }
    t::writeFile(raiz + QStringLiteral("/PADRAO/Scripts/Script0042.sql"), conteudo);
    iniciaSimulador(
        {{QStringLiteral("files_root"), raiz}, {QStringLiteral("block_size"), TamanhoBloco}},
        {QStringLiteral("sal-janela"), QStringLiteral("RELOGIO-JANELA")});
    settings_.programFiles = pasta_;
    criaCliente({.portaAtualizador = 4512,
                 .identidade = {QStringLiteral("PC-JANELA"), QStringLiteral("DISCO1"),
                                QStringLiteral("0000ABCD")}});
    DownloadArquivo& download = *download_;
    JanelaDownload j(download.progresso());
    auto* gauge = controle<QProgressBar>(j, "Gauge1");
    auto* status = controle<QLabel>(j, "Lb_Status");
    ASSERT_TRUE(gauge && status);

    int alturaMaxima = 0;
    bool abertaDuranteDownload = false;
    bool fotografada = false;
    bool fechouDuranteDownload = false;
    QObject::connect(&j, &JanelaDownload::alturaMudou, [&](int altura) {
        alturaMaxima = std::max(alturaMaxima, altura);
        if (!fotografada && altura == 120 && download.progresso().visivel()) {
            fotografada = true;
            salvaFoto(j.grab().toImage(), QStringLiteral("Download-Real.png"));
        }
    });
    QObject::connect(&j, &JanelaDownload::estadoMudou, [&](JanelaDownload::Estado e) {
        abertaDuranteDownload = abertaDuranteDownload || (e == JanelaDownload::Estado::Aberta &&
                                                          download.progresso().visivel());
    });
    QObject::connect(&download.progresso(), &ProgressoDownload::posicaoMudou, [&](int posicao) {
        if (posicao == Blocos / 2) {
            EXPECT_TRUE(j.isVisible());
            EXPECT_EQ(status->text(), QStringLiteral("Efetuando Download..."));
            EXPECT_EQ(gauge->maximum(), Blocos);
            EXPECT_EQ(gauge->value(), Blocos / 2);
            fechouDuranteDownload = j.close();
        }
    });

    const QString local = settings_.pastaPrograma + QStringLiteral("/Scripts/Script0042.sql");
    ASSERT_TRUE(download.fb_File(QStringLiteral("PADRAO\\Scripts\\Script0042.sql"), local, false))
        << s(t::readFile(pasta_ + QStringLiteral("/LOG_ViruvuRaz.txt")));
    QFile arquivo(local);
    ASSERT_TRUE(arquivo.open(QIODevice::ReadOnly));
    EXPECT_EQ(arquivo.readAll(), conteudo);
    EXPECT_FALSE(fechouDuranteDownload);
    EXPECT_TRUE(fotografada);
    EXPECT_EQ(gauge->value(), Blocos);

    // The download is over: the window shrinks away.
    EXPECT_TRUE(j.FecharForm());
    ASSERT_TRUE(espera([&] { return j.estado() == JanelaDownload::Estado::Oculta; }));
    EXPECT_FALSE(j.isVisible());
    EXPECT_LE(alturaMaxima, 175);
    EXPECT_TRUE(abertaDuranteDownload) << "the download ended before the window was open";
}
