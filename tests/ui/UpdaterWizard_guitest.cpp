// The updater wizard's window over its engine, against the application-server simulator
// and the harness's Firebird server: the window's fixed frame, each page reached through
// the engine's operations with its captions and visible controls, the details toggle,
// the file chooser, the safety backup's live output, the auto-press, and a picture of
// each page (PNG files below the run's scratch folder).

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"
#include "ui/UpdateErrorDialog.h"
#include "ui/UpdaterWizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

using namespace backupov;

namespace {

// Passed to the simulator at start-up, together with the user below.
const QString Sal = QStringLiteral("sal-assistente");
const QString UsuarioRelogio = QStringLiteral("RELOGIO-ASSISTENTE");

// Converts to `std::string`, so texts can be streamed into gtest failure messages.
std::string s(const QString& t) {
    return t.toStdString();
}

class UpdaterWizardTest : public test::SimuladorTest {
public:
    // Builds a server root under the scratch folder, with the script and updater folders, and
    // starts the simulator serving files from it. Settings paths are pointed below the same
    // folder, and the client is created with a fixed identity.
    void SetUp() override {
        criaPasta(QStringLiteral("assistente"));
        raiz_ = pasta_ + QStringLiteral("/servidor");
        QDir().mkpath(raiz_ + QStringLiteral("/SCRIPTS/S36"));
        QDir().mkpath(raiz_ + QStringLiteral("/PADRAO/ATUALIZADOR"));
        iniciaSimulador({{QStringLiteral("files_root"), raiz_}}, {Sal, UsuarioRelogio});
        settings_.pastaPrograma = pasta_ + QStringLiteral("/Orvane/Backup-OV");
        settings_.programFiles = pasta_ + QStringLiteral("/programas");
        settings_.senhaBancos = test::firebirdPassword();
        criaCliente({.identidade = {QStringLiteral("PC-ESTE"), QStringLiteral("DISCO1"),
                                    QStringLiteral("0000ABCD")}});

        banco_ = pasta_ + QStringLiteral("/config.fdb");
        db::FbConnectParams p;
        p.location = test::firebirdLocation(banco_);
        p.user = test::firebirdUser();
        p.password = test::firebirdPassword();
        conexao_.setParams(p);
        // Creates a fresh Firebird database holding only CONFIGURACOES(ID). The served script
        // lists name that table and column, and the scripts alter and fill it.
        conexao_.createDatabase();
        conexao_.execute(QStringLiteral("CREATE TABLE CONFIGURACOES (ID INTEGER)"));
        // The connection is left closed; the window is given the connection object, not an open
        // session.
        conexao_.close();
    }

    void TearDown() override {
        // The window holds pointers to the fixture's client, download and settings, so it is
        // destroyed before the base tear-down runs.
        janela_.reset();
        SimuladorTest::TearDown();
    }

    TfrmAtualizadorBD& janela() {
        // Created on first use, so a test or case can change the simulator or files before the
        // window exists. Resetting `janela_` gives the next call a fresh window.
        if (!janela_) {
            ContextoAtualizador contexto;
            contexto.cliente = cliente_.get();
            contexto.download = download_.get();
            contexto.settings = &settings_;
            janela_ = std::make_unique<TfrmAtualizadorBD>(contexto, &conexao_);
            // Counts requests to end the program.
            janela_->aoPedirEncerramento = [this] { ++encerramentos_; };
        }
        return *janela_;
    }

    template <class T> T* controle(const char* nome) {
        // A missing control fails the test with its name through the EXPECT and returns nullptr.
        T* c = janela().findChild<T*>(QString::fromLatin1(nome));
        EXPECT_NE(c, nullptr) << nome;
        return c;
    }
    QPushButton* botao(const char* nome) { return controle<QPushButton>(nome); }
    // Identifies the page in front of the main stack by its object name.
    QString paginaAtual() { return controle<QStackedWidget>("nb")->currentWidget()->objectName(); }
    // The texts of the labels on the page in front, in order.
    // A CR LF in a text counts as the one line break a label shows.
    QStringList textosPagina() {
        QStringList textos;
        for (const QLabel* l :
             controle<QStackedWidget>("nb")->currentWidget()->findChildren<QLabel*>()) {
            // Labels are read in `findChildren` order. A CR LF is folded to LF, so expectations
            // can be written either way.
            textos << QString(l->text()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        }
        return textos;
    }

    void serve(const QString& relativo, const QByteArray& conteudo) {
        // Files written under `raiz_` are what the simulator serves (its `files_root`).
        test::writeFile(raiz_ + QLatin1Char('/') + relativo, conteudo);
    }
    void serveGbak() {
        // Copies the system gbak and the Firebird 3.0 message file into the updater folder the
        // server exposes, before any safety backup runs.
        QFile::copy(QStringLiteral("/usr/bin/gbak"),
                    raiz_ + QStringLiteral("/PADRAO/ATUALIZADOR/gbak"));
        QFile::copy(QStringLiteral("/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg"),
                    raiz_ + QStringLiteral("/PADRAO/ATUALIZADOR/firebird.msg"));
    }
    // Lets events run until the condition holds (at most `ms`).
    static bool espera(const std::function<bool()>& condicao, int ms = 20000) {
        // Returns the condition's final value, so callers can EXPECT on it. The default wait is 20
        // s.
        QDeadlineTimer prazo(ms);
        while (!condicao() && !prazo.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return condicao();
    }

    // Runs an update of two scripts and takes the pictures "Atualizando" and
    // "Atualizando-Detalhes" while the second one runs (the first done, the footer as a
    // run leaves it). The served list is removed afterwards.
    void fotografaExecucao() {
        // Two scripts: the first is one ALTER. The second is 400 UPDATEs, so the run stays on it
        // long enough for the watcher to catch it.
        serve(QStringLiteral("SCRIPTS/S36/ListaScript.txt"),
              "|0|CONFIGURACOES|ID|||001_configuracoes.sql|\r\n"
              "|0|CONFIGURACOES|ID|||002_sistemas.sql|\r\n");
        serve(QStringLiteral("SCRIPTS/S36/001_configuracoes.sql"),
              "ALTER TABLE CONFIGURACOES ADD NOME VARCHAR(10);\r\n");
        QByteArray segundo;
        for (int i = 1; i <= 400; ++i) {
            segundo += "UPDATE CONFIGURACOES SET NOME = '" + QByteArray::number(i) + "';\r\n";
        }
        serve(QStringLiteral("SCRIPTS/S36/002_sistemas.sql"), segundo);
        TfrmAtualizadorBD& j = janela();
        j.show();
        bool fechou = false;
        QObject::connect(&j.motor(), &AtualizadorBD::fechou, [&] { fechou = true; });
        // A zero-interval timer fires on every loop pass during the run. It acts once, the first
        // time the list holds both scripts and the bar is past 60.
        QTimer vigia;
        vigia.setInterval(0);
        QObject::connect(&vigia, &QTimer::timeout, [&] {
            // A non-empty `fotografias_` means the pictures were already taken, so later ticks do
            // nothing.
            if (!fotografias_.empty() ||
                controle<QTreeWidget>("lvScripts")->topLevelItemCount() < 2 ||
                controle<QProgressBar>("pb")->value() <= 60) {
                return;
            }
            fotografias_[QStringLiteral("Atualizando")] = j.grab().toImage();
            // Toggling to the details view mid-run gives the second picture.
            botao("btn_Detalhes")->click();
            // The toggle during the run keeps the progress and the elapsed time in view.
            EXPECT_GT(controle<QProgressBar>("pb")->value(), 60);
            EXPECT_TRUE(controle<QLabel>("lblTempoDecorrido")
                            ->text()
                            .startsWith(QStringLiteral("Tempo Decorrido: ")));
            fotografias_[QStringLiteral("Atualizando-Detalhes")] = j.grab().toImage();
        });
        vigia.start();
        botao("Btn_Avancar")->click();
        // Waits for the engine's `fechou`, which ends the run, before stopping the watcher.
        EXPECT_TRUE(espera([&] { return fechou; }));
        vigia.stop();
        EXPECT_EQ(fotografias_.size(), 2u);
        // Removing the list lets the ScriptNaoEncontrado case that follows in PicturesOfEachPage
        // find none on the server.
        QFile::remove(raiz_ + QStringLiteral("/SCRIPTS/S36/ListaScript.txt"));
    }

    // Pictures taken during a run, keyed by page name. PicturesOfEachPage saves these instead of
    // grabbing the window again.
    std::map<QString, QImage> fotografias_;
    QString raiz_;
    QString banco_;
    db::FbConnection conexao_;
    std::unique_ptr<TfrmAtualizadorBD> janela_;
    // Counts calls to `aoPedirEncerramento`.
    int encerramentos_ = 0;
};

TEST_F(UpdaterWizardTest, FixedFrameFooterAndPagesInOrder) {
    TfrmAtualizadorBD& j = janela();
    EXPECT_EQ(j.windowTitle(), QStringLiteral("Atualizador de Banco de Dados."));
    EXPECT_EQ(j.size(), QSize(507, 383));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(j.minimumSize(), j.maximumSize());
    const auto* rodape = controle<QWidget>("pnlRodape");
    EXPECT_EQ(rodape->height(), 82);
    // With a height of 383, the last pixel row is 382, so the 82 px footer sits flush with the
    // bottom.
    EXPECT_EQ(rodape->geometry().bottom(), 382);
    const auto* logo = controle<QLabel>("imgLogo");
    // The logo's left edge is the window width minus 1.28 times the logo's width. For example,
    // `posicaoLogo(600, 110)` is 600 − 140.8 = 459.2, rounded to 459.
    EXPECT_EQ(logo->x(), qRound(507 - 1.28 * logo->width()));
    EXPECT_EQ(TfrmAtualizadorBD::posicaoLogo(600, 110), 459);
    EXPECT_FALSE(controle<QLabel>("imgLateral")->pixmap().isNull());
    EXPECT_NE(controle<QLabel>("lblTempoDecorrido"), nullptr);

    const QStringList esperadas = {QStringLiteral("Geral"),
                                   QStringLiteral("Comando"),
                                   QStringLiteral("JaEstaAtualizando"),
                                   QStringLiteral("ConexoesAtivas"),
                                   QStringLiteral("Atualizando"),
                                   QStringLiteral("ScriptNaoEncontrado"),
                                   QStringLiteral("Lista_IP"),
                                   QStringLiteral("AtualizacaoCongelada"),
                                   QStringLiteral("NomeBackup"),
                                   QStringLiteral("Backup"),
                                   QStringLiteral("EdicaoINIConexao")};
    // The stack must hold exactly these pages in this order; tests address pages by these names.
    auto* nb = controle<QStackedWidget>("nb");
    ASSERT_EQ(nb->count(), esperadas.size());
    for (int i = 0; i < nb->count(); ++i) {
        EXPECT_EQ(nb->widget(i)->objectName(), esperadas.at(i)) << i;
    }
    // Controls each page holds, by name.
    for (const char* nome : {"btn_congelarAtualizar", "chkBackup", "lblDispalyProcesso",
                             "lblNomeBD", "pb", "btn_Detalhes", "nbOutPut", "lvScripts", "mOutPut",
                             "memoAtencao", "Btn_Habilitar", "edtBackup", "btnx_carregar_contabil",
                             "lblNomeArquivo", "edtOutPut", "lblMsgINI", "mIniConexao"}) {
        // Controls are searched anywhere in the window, so a control on any page is found.
        EXPECT_NE(j.findChild<QWidget*>(QString::fromLatin1(nome)), nullptr) << nome;
    }
    EXPECT_TRUE(controle<QPlainTextEdit>("mOutPut")->isReadOnly());
    EXPECT_TRUE(controle<QTextEdit>("edtOutPut")->isReadOnly());
    auto* lv = controle<QTreeWidget>("lvScripts");
    EXPECT_EQ(lv->columnCount(), 1);
    EXPECT_EQ(lv->headerItem()->text(0), QStringLiteral("Script"));
}

// Each page as the engine's operations bring it, with the footer it shows.
TEST_F(UpdaterWizardTest, EachPageThroughTheEngine) {
    struct Caso {
        const char* nome;
        std::function<void(UpdaterWizardTest&)> acao;
        const char* pagina;
        const char* caption;
        // The button's expected text; nullptr means the button must be hidden.
        const char* avancar; // nullptr: hidden
        const char* voltar;  // nullptr: hidden
        const char* cancelar;
        // Labels that the page shows, checked as a subset in order.
        QStringList textos; // labels that the page shows (a subset, in order)
        std::function<void(UpdaterWizardTest&)> confere;
    };
    const std::vector<Caso> casos = {
        {"created",
         [](UpdaterWizardTest&) {},
         "Geral",
         "Atualizador de Banco de Dados.",
         "Iniciar    ",
         nullptr,
         "&Cancelar",
         {QStringLiteral("Atenção"), QStringLiteral("O Sistema detectou uma nova versão"),
          QStringLiteral("do Banco de Dados"),
          QStringLiteral("Clique em \"Iniciar\" para realizar a "), QStringLiteral("atualização.")},
         [](UpdaterWizardTest& t) {
             // At creation the safety-backup box is unticked. Next reads "Iniciar    " and is laid
             // out right to left.
             EXPECT_FALSE(t.controle<QCheckBox>("chkBackup")->isChecked());
             EXPECT_EQ(t.controle<QCheckBox>("chkBackup")->text(),
                       QStringLiteral("Manter uma cópia de segurança."));
             EXPECT_EQ(t.botao("btn_congelarAtualizar")->text(),
                       QStringLiteral("&Congelar Atualização"));
             EXPECT_EQ(t.botao("Btn_Avancar")->layoutDirection(), Qt::RightToLeft);
         }},
        {"another machine is updating",
         [](UpdaterWizardTest& t) {
             // The page is brought by calling the engine directly, without going through the
             // server.
             t.janela().motor().TelaJaAtualizandoBanco(QStringLiteral("PC-OUTRO"));
         },
         "JaEstaAtualizando",
         "Atualizador de Banco de Dados.",
         nullptr,
         nullptr,
         "&Fechar",
         {QStringLiteral("Atualização em andamento"),
          QStringLiteral("O processo está sendo executado pela\r\nmáquina: PC-OUTRO"),
          QStringLiteral("Já existe uma atualização de Banco "),
          QStringLiteral("de Dados em andamento."),
          QStringLiteral("Aguarde um momento, por favor.")},
         {}},
        {"automatic updating frozen",
         [](UpdaterWizardTest& t) { t.janela().motor().TelaAtualizacaoCongelada(); },
         "AtualizacaoCongelada",
         "Atualização.",
         "Iniciar    ",
         nullptr,
         "&Cancelar",
         {QStringLiteral("Atualização Congelada"), TfrmAtualizadorBD::TextoCongelada},
         [](UpdaterWizardTest& t) {
             // On the frozen page, the engine reports Cancel as clicked, and the enable button is
             // shown.
             EXPECT_TRUE(t.janela().motor().ClickCancelar());
             EXPECT_EQ(t.botao("Btn_Habilitar")->text(), QStringLiteral("&Habilitar"));
         }},
        {"connection file to edit",
         [](UpdaterWizardTest& t) {
             // The connection file is written before the page opens. Its contents must appear in
             // the page's memo.
             test::writeFile(PastaUtilitarios(t.settings_.programFiles) +
                                 QStringLiteral("path.ini"),
                             "[CONEXAO]\r\nIP=10.0.0.9\r\n");
             t.janela().motor().SetTelaEdicaoIniConexao(QStringLiteral("Servidor não encontrado."));
         },
         "EdicaoINIConexao",
         "Atualizador de Banco de Dados.",
         "Concluir",
         nullptr,
         "&Cancelar",
         {QStringLiteral("Conexão com o Servidor"), QStringLiteral("Servidor não encontrado.")},
         [](UpdaterWizardTest& t) {
             // Unlike on Geral, the Concluir button is laid out left to right.
             EXPECT_EQ(t.botao("Btn_Avancar")->layoutDirection(), Qt::LeftToRight);
             EXPECT_TRUE(t.controle<QPlainTextEdit>("mIniConexao")
                             ->toPlainText()
                             .contains(QStringLiteral("IP=10.0.0.9")));
         }},
        {"backup box ticked, Next",
         [](UpdaterWizardTest& t) {
             // Ticking the box makes Next go to the backup-name page instead of starting the
             // update.
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
         },
         "NomeBackup",
         "Atualizador de Banco de Dados.",
         "&Continuar",
         "&Voltar",
         "&Cancelar",
         {QStringLiteral("Backup"), QStringLiteral("Escolha o local para a cópia de segurança")},
         {}},
        {"Back from NomeBackup",
         [](UpdaterWizardTest& t) {
             // Back from the name page returns to Geral. There, Next reads "&Iniciar", not the
             // padded caption it has at creation.
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
             t.botao("btn_voltar")->click();
         },
         "Geral",
         "Atualizador de Banco de Dados.",
         "&Iniciar",
         nullptr,
         "&Cancelar",
         {QStringLiteral("Atenção")},
         {}},
        {"blank target file",
         [](UpdaterWizardTest& t) {
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
             // The box is focused and cleared, then the engine's value is set to blanks. Next then
             // stays on NomeBackup and shows the required-field message through the notices.
             t.controle<QLineEdit>("edtBackup")->setFocus();
             t.controle<QLineEdit>("edtBackup")->clear();
             t.janela().motor().setEdtBackup(QStringLiteral("   "));
             t.botao("Btn_Avancar")->click();
         },
         "NomeBackup",
         "Atualizador de Banco de Dados.",
         "&Continuar",
         "&Voltar",
         "&Cancelar",
         {QStringLiteral("Backup")},
         [](UpdaterWizardTest& t) {
             // One line break between the two lines (CR LF or LF: the box shows one).
             const QString texto = t.ui_.mensagens.join(QLatin1Char('|'))
                                       .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
             EXPECT_TRUE(texto.contains(
                 QStringLiteral("O campo nome do back-up é requerido!\nPor favor, especifique.")))
                 << s(texto);
         }},
        {"Next with another machine updating",
         [](UpdaterWizardTest& t) {
             // The loop clears the other machine before each action, so this case sets it again.
             // The window is created only afterwards, and Next asks the server, which reports
             // PC-OUTRO.
             t.simulador_->configura(
                 {{QStringLiteral("updating_machine"), QStringLiteral("PC-OUTRO")}});
             t.janela();
             t.botao("Btn_Avancar")->click();
         },
         "JaEstaAtualizando",
         "Atualizador de Banco de Dados.",
         nullptr,
         nullptr,
         "&Fechar",
         {QStringLiteral("Atualização em andamento"),
          QStringLiteral("O processo está sendo executado pela\r\nmáquina: PC-OUTRO")},
         {}},
        {"Next, the list missing on the server",
         [](UpdaterWizardTest& t) { t.botao("Btn_Avancar")->click(); },
         "ScriptNaoEncontrado",
         "Atualizador de Banco de Dados.",
         "&Avançar",
         nullptr,
         "&Cancelar",
         {QStringLiteral("Atenção")},
         [](UpdaterWizardTest& t) {
             EXPECT_TRUE(t.controle<QPlainTextEdit>("memoAtencao")
                             ->toPlainText()
                             .contains(QStringLiteral("ListaScript.txt")));
             EXPECT_FALSE(t.botao("Btn_Avancar")->isEnabled());
             EXPECT_FALSE(t.janela().motor().ConcluiuAtualizacao());
         }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Each case starts from a new window, no other machine updating and no recorded notices.
        janela_.reset();
        simulador_->configura({{QStringLiteral("updating_machine"), QString()}});
        ui_.mensagens.clear();
        c.acao(*this);
        EXPECT_EQ(paginaAtual(), QString::fromLatin1(c.pagina));
        EXPECT_EQ(janela().windowTitle(), QString::fromUtf8(c.caption));
        const struct {
            const char* nome;
            const char* texto;
        } botoes[] = {
            {"Btn_Avancar", c.avancar}, {"btn_voltar", c.voltar}, {"Btn_Cancelar", c.cancelar}};
        for (const auto& b : botoes) {
            QPushButton* w = botao(b.nome);
            // The window is never shown in this test, so every button reports `isVisible()` false.
            // `isHidden()` tells which ones the page actually hid.
            EXPECT_EQ(!w->isHidden(), b.texto != nullptr) << b.nome;
            if (b.texto != nullptr) {
                EXPECT_EQ(w->text(), QString::fromUtf8(b.texto)) << b.nome;
            }
        }
        const QStringList textos = textosPagina();
        qsizetype de = 0;
        for (const QString& texto : c.textos) {
            const QString t = QString(texto).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            // Each expected label is searched from just after the previous match, which enforces
            // order. A miss does not move `de`. For example, with labels [Atenção, X, Y] and
            // expected [Atenção, Y]: Atenção is at 0, so `de` becomes 1, and Y is then found at 2.
            const qsizetype i = textos.indexOf(t, de);
            EXPECT_GE(i, 0) << s(t) << " in " << s(textos.join(QLatin1Char('|')));
            de = i < 0 ? de : i + 1;
        }
        if (c.confere) {
            c.confere(*this);
        }
    }
}

TEST_F(UpdaterWizardTest, TheRunShowsItsScriptsAndTheDetailsToggle) {
    // Two one-statement scripts on a served list; the run must list both, mark them done and end
    // with the bar at 100.
    serve(QStringLiteral("SCRIPTS/S36/ListaScript.txt"),
          "|0|CONFIGURACOES|ID|||001.sql|\r\n|0|CONFIGURACOES|ID|||002.sql|\r\n");
    serve(QStringLiteral("SCRIPTS/S36/001.sql"),
          "ALTER TABLE CONFIGURACOES ADD NOME VARCHAR(10);\r\n");
    serve(QStringLiteral("SCRIPTS/S36/002.sql"), "INSERT INTO CONFIGURACOES VALUES (1, 'a');\r\n");
    TfrmAtualizadorBD& j = janela();
    bool fechou = false;
    QObject::connect(&j.motor(), &AtualizadorBD::fechou, [&] { fechou = true; });
    auto* detalhes = botao("btn_Detalhes");
    EXPECT_EQ(detalhes->text(), QStringLiteral("Motrar &Detalhes"));
    botao("Btn_Avancar")->click();
    // The run is asynchronous; the test waits for the engine's `fechou`. A finished update leaves
    // the window hidden and reported as concluded.
    EXPECT_TRUE(espera([&] { return fechou; }));
    EXPECT_TRUE(j.motor().ConcluiuAtualizacao());
    EXPECT_TRUE(j.isHidden());
    auto* lv = controle<QTreeWidget>("lvScripts");
    ASSERT_EQ(lv->topLevelItemCount(), 2);
    EXPECT_EQ(lv->topLevelItem(0)->text(0), QStringLiteral("001.sql"));
    EXPECT_EQ(lv->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 1); // done mark
    EXPECT_EQ(controle<QProgressBar>("pb")->value(), 100);
    // The output memo shows the statements run, including the second script's INSERT.
    EXPECT_TRUE(controle<QPlainTextEdit>("mOutPut")->toPlainText().contains(
        QStringLiteral("INSERT INTO CONFIGURACOES")));
    EXPECT_TRUE(controle<QLabel>("lblTempoDecorrido")
                    ->text()
                    .startsWith(QStringLiteral("Tempo Decorrido: ")));

    // The details toggle alternates the captions and the inner pages.
    auto* nbOutPut = controle<QStackedWidget>("nbOutPut");
    EXPECT_EQ(nbOutPut->currentWidget()->objectName(), QStringLiteral("Default"));
    // Each click swaps the caption and the inner page; three clicks end on Detalhes.
    detalhes->click();
    EXPECT_EQ(detalhes->text(), QStringLiteral("Ocultar &Detalhes"));
    EXPECT_EQ(nbOutPut->currentWidget()->objectName(), QStringLiteral("Detalhes"));
    detalhes->click();
    EXPECT_EQ(detalhes->text(), QStringLiteral("Mostrar &Detalhes"));
    EXPECT_EQ(nbOutPut->currentWidget()->objectName(), QStringLiteral("Default"));
    detalhes->click();
    EXPECT_EQ(detalhes->text(), QStringLiteral("Ocultar &Detalhes"));
}

TEST_F(UpdaterWizardTest, AutoPressStartsTheUpdateOnGeral) {
    serve(QStringLiteral("SCRIPTS/S36/ListaScript.txt"), "|0|CONFIGURACOES|ID|||001.sql|\r\n");
    serve(QStringLiteral("SCRIPTS/S36/001.sql"),
          "ALTER TABLE CONFIGURACOES ADD NOME VARCHAR(10);\r\n");
    TfrmAtualizadorBD& j = janela();
    // Shortens the auto-press delay to 200 ms, so the unattended press on Geral comes quickly.
    j.motor().setIntervaloAutoPressao(200);
    // `executa` returns whether the update concluded. No one clicks; the auto-press on Geral
    // starts the run.
    const bool concluiu = j.executa(); // nobody touches it
    EXPECT_TRUE(concluiu);
    // The server must have been told that this system is updating its database.
    EXPECT_TRUE(simulador_->metodos().contains(QStringLiteral("SistemaAtualizandoBanco")));
    EXPECT_EQ(controle<QTreeWidget>("lvScripts")->topLevelItemCount(), 1);
}

TEST_F(UpdaterWizardTest, FileChooserAndSafetyBackupOnTheBackupPage) {
    // The save dialog as set up for the chooser.
    QFileDialog dialogo;
    // The static setup is checked on a dialog of the test's own, without opening it.
    TfrmAtualizadorBD::configuraDialogoBackup(dialogo, QStringLiteral("/tmp/x.fbk"));
    EXPECT_EQ(dialogo.windowTitle(), QStringLiteral("Salvar cópia de segurança."));
    EXPECT_EQ(dialogo.acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialogo.defaultSuffix(), QStringLiteral("fbk"));
    EXPECT_EQ(dialogo.nameFilters(),
              (QStringList{QStringLiteral("Arquivo de Cópia de Segurança do Firebird (*.fbk)"),
                           QStringLiteral("Todos os Arquivos (*.*)")}));

    // gbak and its message file are served before the safety backup runs.
    serveGbak();
    TfrmAtualizadorBD& j = janela();
    QStringList iniciais;
    const QString alvo = pasta_ + QStringLiteral("/seguranca.fbk");
    // Replaces the native chooser. It records the starting path it was given and returns `alvo`,
    // as if the user picked it.
    j.escolheArquivoBackup = [&](const QString& inicial) -> std::optional<QString> {
        iniciais << inicial;
        return alvo;
    };
    controle<QCheckBox>("chkBackup")->click();
    botao("Btn_Avancar")->click();
    // The chooser's answer fills the file box.
    controle<QToolButton>("btnx_carregar_contabil")->click();
    EXPECT_EQ(controle<QLineEdit>("edtBackup")->text(), alvo);
    botao("Btn_Avancar")->click(); // the safety backup runs to its end
    EXPECT_EQ(paginaAtual(), QStringLiteral("Backup"));
    EXPECT_EQ(controle<QLabel>("lblNomeArquivo")->text(), alvo);
    const QString saida = controle<QTextEdit>("edtOutPut")->toPlainText();
    // The backup's output starts with its start line and contains the success line between blank
    // lines, followed by the end time.
    EXPECT_TRUE(saida.startsWith(QStringLiteral("Rotina de Back-up iniciada, hora atual: ")));
    EXPECT_TRUE(saida.contains(QStringLiteral("\nBack-up concluído com sucesso!\n\nHora atual: ")))
        << s(saida);
    // After the backup, all three footer buttons are enabled again.
    EXPECT_TRUE(botao("Btn_Avancar")->isEnabled());
    EXPECT_TRUE(botao("btn_voltar")->isEnabled());
    EXPECT_TRUE(botao("Btn_Cancelar")->isEnabled());
    // The chosen file must exist and hold data.
    EXPECT_GT(QFileInfo(alvo).size(), 0);
    // The summary line is bold and blue.
    QTextCursor cursor(controle<QTextEdit>("edtOutPut")
                           ->document()
                           ->find(QStringLiteral("Back-up concluído com sucesso!")));
    // The success line must be found in the document before its format is read.
    ASSERT_FALSE(cursor.isNull());
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(0, 0, 255));
    // A second choice starts from the text in the box.
    controle<QToolButton>("btnx_carregar_contabil");
}

// The ways the window closes: the footer, the freeze and enable buttons, the close box.
TEST_F(UpdaterWizardTest, ClosingThroughTheWindow) {
    struct Caso {
        const char* nome;
        std::function<void(UpdaterWizardTest&)> acao;
        bool fechada;
        bool clickCancelar;
        // The client's automatic-update flag after the action.
        bool atualizacaoAutomatica; // the client's, afterwards
        bool refazProcesso;
    };
    // Cancel and Fechar report ClickCancelar. Freezing turns automatic updating off and asks for
    // the process to be redone. Enabling on the frozen page keeps it on and also asks for a redo.
    // Back only changes page.
    const std::vector<Caso> casos = {
        {"Cancel on Geral", [](UpdaterWizardTest& t) { t.botao("Btn_Cancelar")->click(); }, true,
         true, true, false},
        {"close box on Geral", [](UpdaterWizardTest& t) { t.janela().close(); }, true, false, true,
         false},
        {"freeze accepted", [](UpdaterWizardTest& t) { t.botao("btn_congelarAtualizar")->click(); },
         true, false, false, true},
        {"enable on the frozen page",
         [](UpdaterWizardTest& t) {
             t.janela().motor().TelaAtualizacaoCongelada();
             t.botao("Btn_Habilitar")->click();
         },
         true, false, true, true},
        {"Cancel on the frozen page",
         [](UpdaterWizardTest& t) {
             t.janela().motor().TelaAtualizacaoCongelada();
             t.botao("Btn_Cancelar")->click();
         },
         true, true, true, false},
        {"Fechar on JaEstaAtualizando",
         [](UpdaterWizardTest& t) {
             t.janela().motor().TelaJaAtualizandoBanco(QStringLiteral("PC-OUTRO"));
             t.botao("Btn_Cancelar")->click();
         },
         true, true, true, false},
        {"Back only moves",
         [](UpdaterWizardTest& t) {
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
             t.botao("btn_voltar")->click();
         },
         false, false, true, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        janela_.reset();
        // The client's flags are reset before each case, because some cases change them.
        cliente_->setAtualizacaoAutomatica(true);
        cliente_->setRefazProcesso(false);
        // The window is shown first, so `isHidden()` afterwards reflects whether the case closed
        // it.
        janela().show();
        c.acao(*this);
        EXPECT_EQ(janela().motor().fechada(), c.fechada);
        EXPECT_EQ(janela().isHidden(), c.fechada);
        EXPECT_EQ(janela().motor().ClickCancelar(), c.clickCancelar);
        // No closing path counts as a concluded update.
        EXPECT_FALSE(janela().motor().ConcluiuAtualizacao());
        EXPECT_EQ(cliente_->AtualizacaoAutomatica(), c.atualizacaoAutomatica);
        EXPECT_EQ(cliente_->RefazProcesso(), c.refazProcesso);
    }
}

// A statement that fails shows the error dialog over the wizard; "Continua&r" goes on with
// the script, "&Fechar" stops the run.
TEST_F(UpdaterWizardTest, AFailingStatementAsksThroughTheErrorDialog) {
    for (const bool continua : {true, false}) {
        SCOPED_TRACE(continua ? "Continuar" : "Fechar");
        janela_.reset();
        conexao_.open();
        // The table is emptied before each pass, so the count at the end reflects only this pass's
        // script.
        conexao_.execute(QStringLiteral("DELETE FROM CONFIGURACOES"));
        conexao_.close();
        serve(QStringLiteral("SCRIPTS/S36/ListaScript.txt"), "|0|CONFIGURACOES|ID|||001.sql|\r\n");
        // The first statement fails (its table does not exist), and the second inserts one row.
        // That row is there only if Continuar lets the script go on.
        serve(QStringLiteral("SCRIPTS/S36/001.sql"),
              "INSERT INTO NAO_EXISTE VALUES (1);\r\nINSERT INTO CONFIGURACOES VALUES (7);\r\n");
        TfrmAtualizadorBD& j = janela();
        QStringList vistos;
        QSize tamanho;
        // Answers the dialog once it is up.
        QTimer vigia;
        // Polled every 20 ms. While the error dialog's modal loop runs, this timer still fires and
        // answers the dialog.
        vigia.setInterval(20);
        QObject::connect(&vigia, &QTimer::timeout, [&] {
            // `qobject_cast` gives nullptr when the modal widget is not the error dialog, or when
            // there is none.
            auto* tela = qobject_cast<TelaErroAtualizacao*>(QApplication::activeModalWidget());
            if (tela == nullptr) {
                return;
            }
            vistos << tela->texto();
            tamanho = tela->size();
            tela->findChild<QPushButton*>(continua ? QStringLiteral("btnContinuar")
                                                   : QStringLiteral("btnFechar"))
                ->click();
        });
        vigia.start();
        j.show();
        bool fechou = false;
        QObject::connect(&j.motor(), &AtualizadorBD::fechou, [&] { fechou = true; });
        botao("Btn_Avancar")->click();
        EXPECT_TRUE(espera([&] { return fechou; }));
        vigia.stop();
        // A single failing statement must raise the dialog exactly once.
        ASSERT_EQ(vistos.size(), 1);
        EXPECT_TRUE(vistos.first().startsWith(QStringLiteral(
            "O Banco de Dados não foi Atualizado!\r\n\r\nOcorreu um Erro ao tentar executar:")))
            << s(vistos.first());
        // The dialog's text ends with the statement that failed.
        EXPECT_TRUE(vistos.first().endsWith(QStringLiteral("INSERT INTO NAO_EXISTE VALUES (1);")));
        // The dialog is sized from the wizard's 507×383, giving 608×360 as in its own test.
        EXPECT_EQ(tamanho, QSize(608, 360));
        conexao_.open();
        const auto r = conexao_.query(QStringLiteral("SELECT COUNT(*) AS N FROM CONFIGURACOES"));
        // Continuar: one row (the second INSERT ran). Fechar: none.
        EXPECT_EQ(r.value(0, QStringLiteral("N")).toInt(), continua ? 1 : 0);
        conexao_.close();
        if (!continua) {
            EXPECT_FALSE(j.motor().ConcluiuAtualizacao());
        }
    }
}

// A picture of each page, for a person to look at: PNG files named by page below the
// run's scratch folder (or $BACKUPOV_SCREENS_DIR), printed at the end.
TEST_F(UpdaterWizardTest, PicturesOfEachPage) {
    QString pasta = qEnvironmentVariable("BACKUPOV_SCREENS_DIR");
    if (pasta.isEmpty()) {
        // Without the variable, the pictures go to a scratch folder for this run.
        pasta = test::scratchDir(QStringLiteral("telas-assistente"));
    }
    QDir().mkpath(pasta);
    // gbak is served for the Backup page. The connection file gives the EdicaoINIConexao page
    // contents to show.
    serveGbak();
    test::writeFile(PastaUtilitarios(settings_.programFiles) + QStringLiteral("path.ini"),
                    "[CONEXAO]\r\nIP=127.0.0.1\r\nPORTA=9082\r\nTCP=512\r\n");
    const struct {
        const char* pagina;
        std::function<void(UpdaterWizardTest&)> acao;
    } telas[] = {
        {"Geral", [](UpdaterWizardTest&) {}},
        {"JaEstaAtualizando",
         [](UpdaterWizardTest& t) {
             t.janela().motor().TelaJaAtualizandoBanco(QStringLiteral("SERVIDOR-01"));
         }},
        // Both taken during a real run, while the second script runs.
        {"Atualizando", [](UpdaterWizardTest& t) { t.fotografaExecucao(); }},
        {"Atualizando-Detalhes", [](UpdaterWizardTest&) {}},
        {"ScriptNaoEncontrado", [](UpdaterWizardTest& t) { t.botao("Btn_Avancar")->click(); }},
        {"AtualizacaoCongelada",
         [](UpdaterWizardTest& t) { t.janela().motor().TelaAtualizacaoCongelada(); }},
        {"NomeBackup",
         [](UpdaterWizardTest& t) {
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
             t.janela().motor().setEdtBackup(t.pasta_ + QStringLiteral("/copia.fbk"));
             t.janela().motor().publica();
         }},
        {"Backup",
         [](UpdaterWizardTest& t) {
             t.controle<QCheckBox>("chkBackup")->click();
             t.botao("Btn_Avancar")->click();
             t.janela().motor().setEdtBackup(t.pasta_ + QStringLiteral("/copia.fbk"));
             t.botao("Btn_Avancar")->click();
         }},
        {"EdicaoINIConexao",
         [](UpdaterWizardTest& t) {
             t.janela().motor().SetTelaEdicaoIniConexao(QStringLiteral(
                 "Esta versão exige ser inicializada a partir de um Servidor de Aplicação."));
         }},
    };
    int n = 0;
    for (const auto& tela : telas) {
        SCOPED_TRACE(tela.pagina);
        // Pages already pictured during the run are not rebuilt. Every other page gets a fresh
        // window and its action, then is shown and painted.
        if (fotografias_.count(QString::fromLatin1(tela.pagina)) == 0) {
            janela_.reset();
            tela.acao(*this);
            janela().show();
            QCoreApplication::processEvents();
        }
        const auto tirada = fotografias_.find(QString::fromLatin1(tela.pagina));
        // The array index prefixes the name, so files sort in page order. For example, the fifth
        // page gives "04-ScriptNaoEncontrado.png".
        const QString arquivo = QStringLiteral("%1/%2-%3.png")
                                    .arg(pasta)
                                    .arg(n++, 2, 10, QLatin1Char('0'))
                                    .arg(QString::fromLatin1(tela.pagina));
        const QImage imagem =
            tirada == fotografias_.end() ? janela().grab().toImage() : tirada->second;
        ASSERT_FALSE(imagem.isNull());
        // Dividing by the device pixel ratio compares logical size, so a high-DPI grab still
        // matches 507×383.
        EXPECT_EQ(imagem.size() / imagem.devicePixelRatio(), QSize(507, 383));
        ASSERT_TRUE(imagem.save(arquivo, "PNG")) << s(arquivo);
        // Over 1000 bytes indicates the file holds a drawn picture rather than an empty one.
        EXPECT_GT(QFileInfo(arquivo).size(), 1000);
        janela().hide();
    }
    // The error dialog over the wizard.
    TelaErroAtualizacao erro(
        janela().size(),
        QStringLiteral("O Banco de Dados não foi Atualizado!\r\n\r\nOcorreu um Erro ao tentar "
                       "executar:\r\n\r\nALTER TABLE CONFIGURACOES ADD NOME VARCHAR(10);"));
    erro.show();
    QCoreApplication::processEvents();
    const QString arquivoErro =
        pasta + QStringLiteral("/%1-TelaErroAtualizacao.png").arg(n, 2, 10, QLatin1Char('0'));
    ASSERT_TRUE(erro.grab().toImage().save(arquivoErro, "PNG"));
    EXPECT_GT(QFileInfo(arquivoErro).size(), 1000);
    // Prints the folder, so a person knows where to look at the pictures.
    std::printf("wizard pictures: %s\n", qPrintable(pasta));
}

} // namespace
