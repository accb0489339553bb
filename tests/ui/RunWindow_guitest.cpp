// The backup run's window: its frame, panels, colours and texts, the placement at the
// lower right above the taskbar, the run log, the upload strip with counts beyond the
// int range, the "&Esconder" flow, closing, and real uploads to the harness's FTP and
// SFTP servers shown in it (pictures below the run's scratch folder).

#include "common/ProgramLog.h"
#include "common/RunState.h"
#include "common/Settings.h"
#include "support/GuiSupport.h"
#include "support/RecordingUi.h"
#include "support/TestEnv.h"
#include "transfer/UploadDriver.h"
#include "ui/RunWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace backupov;
namespace t = backupov::test;
using t::controle;
// The window of a backup run (TFrm_Progress, unqualified, is the core's upload driver).
using Janela = backupov::janelas::JanelaAndamento;

namespace {

std::string s(const QString& texto) {
    return texto.toStdString();
}

void salvaFoto(const QImage& imagem, const QString& nome) {
    t::salvaFotoJanela(imagem, nome, 1000);
}

// A window owned the way the tray owns it: deleted on close, followed by a QPointer.
struct JanelaDeTeste {
    QPointer<Janela> j{new Janela};
    ~JanelaDeTeste() { delete j.data(); }
    Janela& operator*() { return *j; }
    Janela* operator->() { return j.data(); }
};

} // namespace

TEST(RunWindowTest, FrameControlsColoursAndTexts) {
    JanelaDeTeste j;
    j->show();
    QCoreApplication::processEvents();

    EXPECT_EQ(j->windowTitle(),
              QStringLiteral("Realizando o Backup do banco de dados, Aguarde..."));
    EXPECT_EQ(j->size(), QSize(490, 155));
    const Qt::WindowFlags f = j->windowFlags();
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowContextHelpButtonHint));
    EXPECT_FALSE(f.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(f.testFlag(Qt::WindowMaximizeButtonHint));

    auto* painel = controle<QFrame>(*j, "Panel1");
    auto* envio = controle<QFrame>(*j, "Panel2");
    auto* status = controle<QLabel>(*j, "LbStatus");
    auto* barra = controle<QProgressBar>(*j, "ProgressBar1");
    auto* figura = controle<QLabel>(*j, "Image1");
    auto* memo = controle<QPlainTextEdit>(*j, "Mmo_Backup");
    auto* botao = controle<QPushButton>(*j, "Button1");
    ASSERT_TRUE(painel && envio && status && barra && figura && memo && botao);

    // Panel1: the left 131 columns, full height, blue-grey where the picture is clear.
    EXPECT_EQ(painel->geometry(), QRect(0, 0, 131, 155));
    const QImage foto = j->grab().toImage();
    EXPECT_EQ(foto.pixelColor(2, 2), QColor(65, 94, 138));
    EXPECT_EQ(foto.pixelColor(128, 150), QColor(65, 94, 138));
    // The upload strip and its bar wait for an upload; the picture has the whole panel.
    EXPECT_FALSE(envio->isVisible());
    EXPECT_FALSE(barra->isVisibleTo(envio));
    EXPECT_EQ(figura->geometry(), QRect(0, 0, 131, 155));
    EXPECT_TRUE(figura->hasScaledContents());
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_LT(status->fontInfo().pixelSize(), memo->fontInfo().pixelSize());

    // The log: read only, long lines not wrapped, right of the panel.
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->geometry().left(), 131);
    EXPECT_GT(memo->width(), 300);

    // "&Esconder": 65 x 22 at the lower right, below the log, with its hint.
    EXPECT_EQ(botao->text(), QStringLiteral("&Esconder"));
    EXPECT_EQ(botao->toolTip(), QStringLiteral("Clique aqui para minimizar a aplicação!!"));
    EXPECT_EQ(botao->size(), QSize(65, 22));
    EXPECT_GE(botao->geometry().right(), 490 - 10);
    EXPECT_GE(botao->geometry().bottom(), 155 - 10);
    EXPECT_GT(botao->geometry().top(), memo->geometry().bottom());

    // The hourglass over the window, the panels, the picture and the log; not the button.
    for (QWidget* w : {static_cast<QWidget*>(j.j.data()), static_cast<QWidget*>(painel),
                       static_cast<QWidget*>(figura), memo->viewport()}) {
        EXPECT_EQ(w->cursor().shape(), Qt::WaitCursor) << s(w->objectName());
    }
    EXPECT_EQ(botao->cursor().shape(), Qt::ArrowCursor);

    // The backup caption replaces the window's own.
    j->setTitulo(QStringLiteral("Realizando Backup do banco \" X \"   Firebird.. \" 3050 \" , "
                                "Aguarde..."));
    EXPECT_EQ(j->windowTitle(), QStringLiteral("Realizando Backup do banco \" X \"   Firebird.. "
                                               "\" 3050 \" , Aguarde..."));
}

TEST(RunWindowTest, PlacementAtTheLowerRightAboveTheTaskbar) {
    const QSize janela(490, 155);
    const QRect tela(0, 0, 1024, 768);
    const struct {
        const char* caso;
        QRect tela, barra, livre;
        QPoint esperada;
    } casos[] = {
        // Gap 40 x 1.7 = 68; right margin 490 x 0.08 = 39.2, truncated.
        {"taskbar 40 high at the bottom", tela, {0, 728, 1024, 40}, {0, 0, 1024, 728}, {495, 545}},
        {"31 high: 52.7 truncated", tela, {0, 737, 1024, 31}, {0, 0, 1024, 737}, {495, 561}},
        {"top edge at -2: gap 30", tela, {0, -2, 1024, 30}, {0, 28, 1024, 740}, {495, 583}},
        {"no taskbar", tela, {0, 768, 1024, 0}, tela, {495, 613}},
        {"second screen",
         {1024, 0, 1280, 1024},
         {1024, 984, 1280, 40},
         {1024, 0, 1280, 984},
         {1024 + 1280 - 490 - 39, 1024 - 155 - 68}},
        // A taskbar at the left is as high as the screen: 1.7 x its height would put the
        // window above the screen's top; it stays inside the free area.
        {"taskbar at the left", tela, {0, 0, 60, 768}, {60, 0, 964, 768}, {495, 0}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        EXPECT_EQ(Janela::posicao(janela, c.tela, c.barra, c.livre), c.esperada);
    }

    // The taskbar is the strip the free area leaves uncovered.
    const struct {
        QRect livre, barra;
    } barras[] = {
        {{0, 0, 1024, 728}, {0, 728, 1024, 40}},
        {{0, 30, 1024, 738}, {0, 0, 1024, 30}},
        {{60, 0, 964, 768}, {0, 0, 60, 768}},
        {{0, 0, 964, 768}, {964, 0, 60, 768}},
        {tela, {0, 768, 1024, 0}},
    };
    for (const auto& b : barras) {
        EXPECT_EQ(Janela::barraTarefas(tela, b.livre), b.barra);
    }

    // Shown, the window goes where the rule puts it on its screen, each time it is shown.
    JanelaDeTeste j;
    for (int vez = 0; vez < 2; ++vez) {
        j->show();
        QCoreApplication::processEvents();
        const QScreen* sc = j->screen();
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(j->frameGeometry().topLeft(),
                  Janela::posicao(j->frameGeometry().size(), sc->geometry(),
                                  Janela::barraTarefas(sc->geometry(), sc->availableGeometry()),
                                  sc->availableGeometry()));
        j->hide();
        j->move(0, 0);
    }
}

TEST(RunWindowTest, RunLogLinesAppearAsTheyAreWritten) {
    JanelaDeTeste j;
    j->show();
    auto* memo = controle<QPlainTextEdit>(*j, "Mmo_Backup");
    ASSERT_NE(memo, nullptr);
    EXPECT_TRUE(j->linhas().isEmpty());
    const QString longa = QStringLiteral("x").repeated(400);
    j->adicionaLinha(QStringLiteral("Preparando para gerar o backup..."));
    EXPECT_EQ(j->linhas(), QStringList{QStringLiteral("Preparando para gerar o backup...")});
    j->adicionaLinha(QString());
    j->adicionaLinha(longa);
    // A line with a CR of its own is two lines, never a control character.
    j->adicionaLinha(QStringLiteral("O Banco 7 não possui configurações de versões.\rsem tabela"));
    EXPECT_EQ(j->linhas(),
              (QStringList{QStringLiteral("Preparando para gerar o backup..."), QString(), longa,
                           QStringLiteral("O Banco 7 não possui configurações de versões."),
                           QStringLiteral("sem tabela")}));
    // The long line is not wrapped: it scrolls sideways.
    QCoreApplication::processEvents();
    EXPECT_EQ(memo->document()->blockCount(), 5);
    EXPECT_GT(memo->horizontalScrollBar()->maximum(), 0);
    // The operator cannot type into it.
    memo->setFocus();
    QKeyEvent tecla(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(memo, &tecla);
    EXPECT_EQ(j->linhas().size(), 5);
    EXPECT_EQ(j->linhas().last(), QStringLiteral("sem tabela"));
}

TEST(RunWindowTest, TheUploadStripShowsCountsOfAnySizeInProportion) {
    JanelaDeTeste j;
    j->show();
    auto* envio = controle<QFrame>(*j, "Panel2");
    auto* barra = controle<QProgressBar>(*j, "ProgressBar1");
    auto* status = controle<QLabel>(*j, "LbStatus");
    ASSERT_TRUE(envio && barra && status);

    j->envioInicia();
    QCoreApplication::processEvents();
    EXPECT_TRUE(envio->isVisible());
    EXPECT_TRUE(barra->isVisible());
    EXPECT_EQ(envio->height(), 33);
    EXPECT_EQ(barra->height(), 16);
    EXPECT_EQ(barra->geometry().bottom(), envio->height() - 1);
    // The strip takes its room from the picture: the window keeps its size and place.
    EXPECT_EQ(j->size(), QSize(490, 155));
    EXPECT_EQ(controle<QLabel>(*j, "Image1")->geometry(), QRect(0, 33, 131, 155 - 33));
    EXPECT_EQ(barra->value(), 0);
    EXPECT_GT(barra->maximum(), 0) << "a 0..0 range is a busy indicator";

    constexpr qint64 GiB = qint64(1) << 30;
    const struct {
        qint64 posicao, maximo;
        double fracao;
    } casos[] = {
        {0, 0, 0.0}, // a size not told (SFTP): an empty bar
        {512, 1024, 0.5},
        {1024, 1024, 1.0},
        {5 * GiB / 2, 5 * GiB, 0.5}, // beyond 4 GiB
        {3 * GiB, 4 * GiB + 1, 0.75},
        {17 * GiB - 1, 17 * GiB, 1.0},
        {9 * GiB, 8 * GiB, 1.0}, // past the end: full, never wrapped
        {std::numeric_limits<qint64>::max() / 4, std::numeric_limits<qint64>::max() / 2, 0.5},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.posicao) + "/" + std::to_string(c.maximo));
        j->envioProgresso(QStringLiteral("Transferindo: %1/kb.").arg(c.posicao / 1024), c.posicao,
                          c.maximo);
        EXPECT_EQ(j->posicaoBytes(), c.posicao);
        EXPECT_EQ(j->maximoBytes(), c.maximo);
        ASSERT_GT(barra->maximum(), 0);
        EXPECT_EQ(barra->minimum(), 0);
        EXPECT_NEAR(double(barra->value()) / barra->maximum(), c.fracao, 1e-6);
        EXPECT_EQ(status->text(), QStringLiteral("Transferindo: %1/kb.").arg(c.posicao / 1024));
    }
    // The begin and end reports carry no counter: the last one stays.
    j->envioProgresso(QString(), 10 * GiB, 10 * GiB);
    EXPECT_EQ(barra->value(), barra->maximum());
    EXPECT_FALSE(status->text().isEmpty());

    // A second upload of the same window starts again from an empty bar.
    j->envioInicia();
    EXPECT_EQ(barra->value(), 0);
    EXPECT_EQ(j->posicaoBytes(), 0);
}

TEST(RunWindowTest, HidingShowingAndClosing) {
    JanelaDeTeste j;
    int escondida = 0;
    QObject::connect(j.j.data(), &Janela::escondida, [&escondida] { ++escondida; });
    j->show();
    QCoreApplication::processEvents();
    auto* botao = controle<QPushButton>(*j, "Button1");
    ASSERT_NE(botao, nullptr);

    botao->click();
    EXPECT_FALSE(j->isVisible());
    EXPECT_EQ(escondida, 1);
    // The run goes on writing into the hidden window.
    j->adicionaLinha(QStringLiteral("depois de esconder"));
    // "Mostrar Andamento" brings it back with its log.
    j->mostra();
    EXPECT_TRUE(j->isVisible());
    EXPECT_EQ(j->linhas().last(), QStringLiteral("depois de esconder"));
    // A run that starts while the operator keeps it hidden hides it without the signal.
    j->oculta();
    EXPECT_FALSE(j->isVisible());
    EXPECT_EQ(escondida, 1);

    // Closing releases the window once the event loop has it back.
    j->mostra();
    EXPECT_TRUE(j->close());
    ASSERT_FALSE(j.j.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(j.j.isNull());
}

// ---- Real uploads shown in the window -------------------------------------------------------

namespace {

// A run's progress as the tray agent shows it, as far as an upload goes: the run's calls
// handed to the window, recorded as well.
class UiComJanela : public t::UiDeTeste {
public:
    explicit UiComJanela(Janela& janela) : janela_(janela) {}
    std::function<void()> aoProgresso;
    void andamentoLinha(const QString& linha) override {
        t::UiDeTeste::andamentoLinha(linha);
        janela_.adicionaLinha(linha);
    }
    void envioInicia() override {
        t::UiDeTeste::envioInicia();
        janela_.envioInicia();
    }
    void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) override {
        t::UiDeTeste::envioProgresso(status, posicao, maximo);
        janela_.envioProgresso(status, posicao, maximo);
        if (aoProgresso) {
            aoProgresso();
        }
    }

private:
    Janela& janela_;
};

} // namespace

// A 24 MiB archive sent by FTP and by SFTP to the harness's servers through the upload
// driver, shown in the window: the counter and (FTP, which tells the size first) the bar
// move; a picture is taken half-way; "&Esconder" half-way does not stop the transfer.
TEST(RunWindowTest, ARealUploadMovesTheStripAndHidingDoesNotStopIt) {
    const QString dir = t::scratchDir(QStringLiteral("janela-envio"));
    ProgramLog::setFolder(dir);
    const QString arquivo = dir + QStringLiteral("/SISTEMA_FBK.zip");
    {
        QFile f(arquivo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bloco(1024 * 1024, '\0');
        for (int i = 0; i < 24; ++i) {
            for (int k = 0; k < bloco.size(); ++k) {
                bloco[k] = char((k * 31 + i * 7) & 0xff);
            }
            f.write(bloco);
        }
    }
    const qint64 tamanho = QFileInfo(arquivo).size();
    const QString base = QStringLiteral("/janela-") + QFileInfo(dir).fileName();
    const QString raizSftp = QFileInfo(t::testRoot() + QLatin1Char('/') +
                                       t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                                 .canonicalFilePath();
    QDir().mkpath(raizSftp + base);
    QFile::setPermissions(raizSftp + base, QFile::Permissions(0x7777));

    AgentSettings settings;
    settings.pastaPrograma = dir;
    ConfigFtp config;
    config.banco.conexaoPassiva = true;
    config.banco.host = t::setting(QStringLiteral("Ftp"), QStringLiteral("Host"));
    config.banco.porta = t::setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
    config.banco.usuario = t::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario"));
    config.banco.caminho = base;
    config.banco.hostSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
    config.banco.portaSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
    config.banco.usuarioSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
    const QDateTime referencia(QDate(2024, 2, 9), QTime(0, 0));

    const struct {
        int tipo;
        const char* nome;
        const char* senha;
        QString raiz;
    } envios[] = {
        {0, "FTP", "Ftp",
         t::testRoot() + QLatin1Char('/') +
             t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"))},
        {1, "SFTP", "Sftp", raizSftp},
    };
    for (const auto& e : envios) {
        SCOPED_TRACE(e.nome);
        config.banco.senha = t::setting(QString::fromLatin1(e.senha), QStringLiteral("Senha"));
        JanelaDeTeste j;
        j->show();
        j->setTitulo(QStringLiteral("Realizando Backup do banco \" SISTEMA \"   Firebird.. \" "
                                    "3050 \" , Aguarde..."));
        for (const char* linha :
             {"Preparando para gerar o backup...", "", "***************** FIM *****************",
              "Compactando o arquivo...", "Enviando o arquivo para o servidor..."}) {
            j->adicionaLinha(QString::fromUtf8(linha));
        }
        UiComJanela ui(*j);
        auto* barra = controle<QProgressBar>(*j, "ProgressBar1");
        auto* status = controle<QLabel>(*j, "LbStatus");
        ASSERT_TRUE(barra && status);

        int relatos = 0;
        bool fotografada = false;
        QStringList contadores;
        QList<double> fracoes;
        ui.aoProgresso = [&] {
            ++relatos;
            contadores << status->text();
            if (barra->maximum() > 1) {
                fracoes << double(barra->value()) / barra->maximum();
            }
            if (!fotografada && ui.posicaoEnvio >= tamanho / 3 && ui.posicaoEnvio < tamanho) {
                fotografada = true;
                QCoreApplication::processEvents();
                salvaFoto(j->grab().toImage(),
                          QStringLiteral("Envio-%1.png").arg(QString::fromLatin1(e.nome)));
                // The operator hides the window half-way.
                controle<QPushButton>(*j, "Button1")->click();
            }
        };
        EstadoExecucao estado;
        estado.BackupEmAndamento.liga();
        estado.defineDataReferencia(referencia);
        TFrm_Progress driver({.settings = settings,
                              .avisos = ui,
                              .andamento = ui,
                              .config = config,
                              .GetConfigFTP = {},
                              .estado = estado,
                              .memo = [&](const QString& l) { ui.andamentoLinha(l); },
                              .pausaConexao = std::chrono::milliseconds(0)});
        const bool enviado =
            driver.FtpUpload(QStringLiteral("SISTEMA"), QStringLiteral("ENTIDADE"),
                             QStringLiteral("SISTEMA_9_2_2024__10_0_0_FBK.zip"), arquivo, e.tipo);
        ASSERT_TRUE(enviado) << s(t::readFile(dir + QStringLiteral("/LOG_ViruvuRaz.txt")));
        EXPECT_TRUE(fotografada);
        EXPECT_FALSE(j->isVisible());
        EXPECT_EQ(QFileInfo(e.raiz + base +
                            QStringLiteral("/2024/02/SISTEMA/ENTIDADE/"
                                           "SISTEMA_9_2_2024__10_0_0_FBK.zip"))
                      .size(),
                  tamanho);
        // The counter moved through the transfer and ends at the whole file.
        EXPECT_GT(relatos, 3);
        contadores.removeDuplicates();
        EXPECT_GT(contadores.size(), 2);
        EXPECT_EQ(status->text(), QStringLiteral("Transferindo: %1/kb.").arg(tamanho / 1024));
        EXPECT_EQ(j->linhas().last(), QStringLiteral("Fim do envio"));
        if (e.tipo == 0) {
            // The bar rose step by step to full.
            EXPECT_TRUE(std::is_sorted(fracoes.begin(), fracoes.end()));
            EXPECT_GT(std::count_if(fracoes.begin(), fracoes.end(),
                                    [](double f) { return f > 0.0 && f < 1.0; }),
                      2);
            EXPECT_EQ(barra->value(), barra->maximum());
            EXPECT_EQ(j->maximoBytes(), tamanho);
        } else {
            // The SFTP transfer does not tell the size first: an empty bar, the counter alone.
            EXPECT_EQ(barra->value(), 0);
        }
    }
}
