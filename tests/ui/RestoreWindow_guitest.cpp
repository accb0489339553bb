// The restore window under Qt's offscreen platform (or a virtual X server for the
// pictures): its controls and defaults, the checks, the file dialogs, and real restores
// on the Firebird test server.

#include "backup/RestauraBanco.h"
#include "support/GuiSupport.h"
#include "support/SampleBackup.h"
#include "support/TestEnv.h"
#include "ui/RestoreWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace t = backupov::test;
using backupov::RestauraBanco;
using backupov::janelas::TFrm_Restoure;
using backupov::test::comModal;
using backupov::test::controle;
using backupov::test::esperaAte;

namespace {

// Wraps the shared picture helper with this file's fixed third argument, so every picture of the
// restore window is saved the same way.
void salvaFoto(const QImage& imagem, const QString& nome) {
    t::salvaFotoJanela(imagem, nome, 500);
}

// One message box the window showed, with the log as it stood then.
struct Caixa {
    QMessageBox::Icon icone;
    QString titulo;
    QString texto;
    QString log;
};

// Message boxes never open here: the window's caixa hook records them instead, so a check or a
// restore can run inside a click without a modal dialog blocking the test.
class RestoreWindowTest : public ::testing::Test {
protected:
    // Calling it again replaces janela_, which destroys the earlier window. The loop in the checks
    // test relies on this to start each case from a fresh window with its defaults.
    void abre(int porta) {
        janela_ = std::make_unique<TFrm_Restoure>(porta, t::firebirdPassword());
        // The hook is installed before show(), so every box the window raises from then on is
        // recorded with the memo text of that moment.
        janela_->caixa = [this](QMessageBox::Icon i, const QString& titulo, const QString& texto) {
            caixas_.push_back({i, titulo, texto, memo()->toPlainText()});
        };
        janela_->show();
    }
    QLineEdit* campo(const char* nome) { return controle<QLineEdit>(*janela_, nome); }
    QPlainTextEdit* memo() { return controle<QPlainTextEdit>(*janela_, "Memo1"); }
    QWidget* progresso() { return controle<QWidget>(*janela_, "Pnl_Progresso"); }
    QProgressBar* barra() { return controle<QProgressBar>(*janela_, "ProgressBar1"); }
    QPushButton* botao(const char* nome) { return controle<QPushButton>(*janela_, nome); }

    std::unique_ptr<TFrm_Restoure> janela_;
    std::vector<Caixa> caixas_;
};

} // namespace

TEST_F(RestoreWindowTest, WhatItShowsWhenItOpensAndFechar) {
    abre(3052);
    EXPECT_EQ(janela_->windowTitle(), QStringLiteral("Utilitário de Restoure"));
    const Qt::WindowFlags f = janela_->windowFlags();
    EXPECT_TRUE(f & Qt::WindowTitleHint);
    for (Qt::WindowType b :
         {Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
          Qt::WindowSystemMenuHint, Qt::WindowContextHelpButtonHint}) {
        EXPECT_FALSE(f & b) << b;
    }
    EXPECT_TRUE(janela_->isModal());
    // Visibility and placement can arrive through the event loop, so the test polls for up to 5000
    // instead of checking once.
    ASSERT_TRUE(esperaAte([&] { return janela_->isVisible(); }, 5000));
    const QPoint centro = janela_->frameGeometry().center();
    const QPoint tela = janela_->screen()->availableGeometry().center();
    // The frame centre may be one or two pixels off the screen centre when sizes are odd, so a
    // Manhattan distance of 2 is allowed.
    EXPECT_LE((centro - tela).manhattanLength(), 2) << centro.x() << "," << centro.y();

    auto* paginas = controle<QTabWidget>(*janela_, "PageControl1");
    ASSERT_EQ(paginas->count(), 1);
    EXPECT_EQ(paginas->tabText(paginas->currentIndex()), QStringLiteral("Restoure"));
    QStringList rotulos;
    // findChildren walks the page's children in order, so the list comparison checks the labels'
    // order as well as their texts.
    for (QLabel* l : paginas->findChildren<QLabel*>()) {
        rotulos << l->text();
    }
    EXPECT_EQ(rotulos, (QStringList{QStringLiteral("Servidor.............:"),
                                    QStringLiteral("Arquivo Origem...:"),
                                    QStringLiteral("Arquivo Destino..:")}));
    // The default server text is the local address joined with the port given to the constructor.
    EXPECT_EQ(campo("Edt_Servidor")->text(), QStringLiteral("127.0.0.1/3052"));
    EXPECT_TRUE(campo("Edt_Origem")->text().isEmpty());
    EXPECT_TRUE(campo("Edt_Destino")->text().isEmpty());
    EXPECT_EQ(botao("Btn_Origem")->text(), QStringLiteral("..."));
    EXPECT_EQ(botao("Btn_Destino")->text(), QStringLiteral("..."));
    EXPECT_EQ(botao("Btn_Restaurar")->text(), QStringLiteral("&Restaurar"));
    EXPECT_EQ(botao("Btn_Fechar")->text(), QStringLiteral("&Fechar"));
    EXPECT_TRUE(memo()->isReadOnly());
    EXPECT_EQ(memo()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_TRUE(memo()->toPlainText().isEmpty());
    EXPECT_FALSE(progresso()->isVisible());
    // Qt treats a 0..0 range as a busy indicator, so a positive maximum means the bar is at rest
    // in its normal mode.
    EXPECT_GT(barra()->maximum(), 0); // not the marquee
    EXPECT_FALSE(controle<QLabel>(*janela_, "Img_Banner")->pixmap().isNull());

    // Fechar only hides the window; janela_ still owns it afterwards.
    botao("Btn_Fechar")->click();
    EXPECT_FALSE(janela_->isVisible());
}

TEST_F(RestoreWindowTest, EachCheckShowsItsWarningFocusesItsBoxAndLeavesTheLog) {
    struct Caso {
        const char* servidor;
        const char* origem;
        const char* destino;
        const char* mensagem;
        const char* foco;
    };
    // Whitespace-only server and destination texts count as empty here, so each check trims the
    // text before testing it.
    const std::vector<Caso> casos = {
        {"   ", "a.fbk", "b.fdb", "Preencha o Servidor!!", "Edt_Servidor"},
        {"127.0.0.1/3052", "", "b.fdb", "Preencha o Local de origem!!", "Edt_Origem"},
        {"127.0.0.1/3052", "a.fbk", " ", "Preencha o Local de Destino!!", "Edt_Destino"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.mensagem);
        abre(3052);
        caixas_.clear();
        // Seeding the log shows that a failed check leaves earlier output in place instead of
        // clearing it before validating.
        memo()->setPlainText(QStringLiteral("saída anterior"));
        campo("Edt_Servidor")->setText(QString::fromUtf8(c.servidor));
        campo("Edt_Origem")->setText(QString::fromUtf8(c.origem));
        campo("Edt_Destino")->setText(QString::fromUtf8(c.destino));
        // Focus starts on another control, so the focus assertion proves that the check moved it
        // to the offending box.
        botao("Btn_Origem")->setFocus();
        botao("Btn_Restaurar")->click();
        // Each case leaves exactly one field bad, so exactly one warning is expected.
        ASSERT_EQ(caixas_.size(), 1u);
        EXPECT_EQ(caixas_[0].icone, QMessageBox::Warning);
        EXPECT_EQ(caixas_[0].titulo, QStringLiteral("Atenção!!"));
        EXPECT_EQ(caixas_[0].texto, QString::fromUtf8(c.mensagem));
        EXPECT_EQ(janela_->focusWidget(), campo(c.foco));
        EXPECT_EQ(memo()->toPlainText(), QStringLiteral("saída anterior"));
        EXPECT_FALSE(progresso()->isVisible());
    }
}

TEST_F(RestoreWindowTest, TheFileDialogsFiltersNamesAndWhatTheyLeaveInTheBoxes) {
    const QString dir = t::scratchDir(QStringLiteral("restoure-dialogos"));
    const QString backup = dir + QStringLiteral("/escolhido.fbk");
    // The open dialog is in ExistingFile mode, so the file must exist on disk or the accept below
    // would be refused.
    t::writeFile(backup, "x");
    abre(3052);

    // Checks the filters and default suffix, and also the name pre-filled in the dialog's own
    // file-name editor, which is found by Qt's object name for it.
    const auto confere = [](QFileDialog* d, const QStringList& filtros, const char* sufixo,
                            const char* nome) {
        EXPECT_EQ(d->nameFilters(), filtros);
        EXPECT_EQ(d->defaultSuffix(), QString::fromLatin1(sufixo));
        auto* editor = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        // An ASSERT inside the lambda only returns from the lambda; the test itself goes on.
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->text(), QString::fromLatin1(nome));
    };
    const QStringList filtrosOrigem{QStringLiteral("Backup do Firebird(*.fbk)"),
                                    QStringLiteral("Todos os arquivos(*.*)")};
    const QStringList filtrosDestino{QStringLiteral("Firebird(*.fdb)"),
                                     QStringLiteral("Interbase(*.gdb)"),
                                     QStringLiteral("Todos os arquivos(*.*)")};

    // Origin: cancel changes nothing; a confirmed file goes into the box.
    campo("Edt_Origem")->setText(QStringLiteral("antes.fbk"));
    // The handler is registered before the click that opens the dialog, because the click does not
    // return while the dialog is modal.
    comModal<QFileDialog>([&](QFileDialog* d) {
        confere(d, filtrosOrigem, "FBK", "DADOS.FBK");
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
        d->reject();
    });
    botao("Btn_Origem")->click();
    // Cancelling the origin dialog leaves the earlier text untouched.
    EXPECT_EQ(campo("Edt_Origem")->text(), QStringLiteral("antes.fbk"));
    comModal<QFileDialog>([&](QFileDialog* d) {
        d->setDirectory(dir);
        d->selectFile(backup);
        static_cast<QDialog*>(d)->accept(); // the dialog's own checks run
    });
    botao("Btn_Origem")->click();
    EXPECT_EQ(campo("Edt_Origem")->text(), backup);

    // Destination: a cancelled first use leaves "DADOS.Fdb"; a confirmed name stays
    // through a later cancel.
    comModal<QFileDialog>([&](QFileDialog* d) {
        // The destination dialog uses lower-case "fdb" as its suffix, while the origin dialog uses
        // "FBK".
        confere(d, filtrosDestino, "fdb", "DADOS.Fdb");
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        // Save mode keeps Qt's overwrite confirmation on.
        EXPECT_FALSE(d->testOption(QFileDialog::DontConfirmOverwrite));
        d->reject();
    });
    botao("Btn_Destino")->click();
    // Unlike the origin, a cancelled first destination dialog still writes its default name into
    // the box.
    EXPECT_EQ(campo("Edt_Destino")->text(), QStringLiteral("DADOS.Fdb"));
    const QString destino = dir + QStringLiteral("/novo.fdb");
    comModal<QFileDialog>([&](QFileDialog* d) {
        d->setDirectory(dir);
        d->selectFile(destino);
        static_cast<QDialog*>(d)->accept(); // the dialog's own checks run
    });
    botao("Btn_Destino")->click();
    EXPECT_EQ(campo("Edt_Destino")->text(), destino);
    comModal<QFileDialog>([&](QFileDialog* d) { d->reject(); });
    botao("Btn_Destino")->click();
    // Once a name is confirmed, a later cancel keeps it.
    EXPECT_EQ(campo("Edt_Destino")->text(), destino);
}

TEST_F(RestoreWindowTest, ARealRestoreStreamsItsLinesUnderTheMarqueeThenEmptiesTheLog) {
    const QString dir = t::scratchDir(QStringLiteral("restoure-janela"));
    const QString backup = t::criaBackupAmostra(dir, 3000);
    const QString destino = dir + QStringLiteral("/restaurado.fdb");
    // The port comes from the harness settings, so the default server text points the restore at
    // the test server.
    abre(t::intSetting(QStringLiteral("Firebird"), QStringLiteral("Porta")));
    // The default server text reaches the test server through the given port.
    campo("Edt_Origem")->setText(backup);
    campo("Edt_Destino")->setText(destino);

    // What the window looks like while lines arrive.
    struct Durante {
        bool visto = false;
        bool faixaVisivel = false;
        bool marquee = false;
        bool semNumero = false;
        QString rotulo;
        bool restaurarLivre = true;
    } durante;
    // Using the window as the connection's context drops the connection when the window is
    // destroyed.
    QObject::connect(memo(), &QPlainTextEdit::textChanged, janela_.get(), [&] {
        // More than 12 blocks means server output is already streaming, not just the opening line.
        if (!durante.visto && memo()->blockCount() > 12) {
            durante.visto = true;
            durante.faixaVisivel = progresso()->isVisible();
            durante.marquee = barra()->minimum() == 0 && barra()->maximum() == 0;
            durante.semNumero = !barra()->isTextVisible();
            durante.rotulo = controle<QLabel>(*janela_, "Lbl_Progresso")->text();
            durante.restaurarLivre = botao("Btn_Restaurar")->isEnabled();
            salvaFoto(janela_->grab().toImage(), QStringLiteral("Restoure-Andamento.png"));
        }
    });
    // The click blocks until the restore ends. A 5-interval timer that ticks during that time
    // shows the event loop kept running inside the click.
    int tiques = 0;
    QTimer relogio;
    QObject::connect(&relogio, &QTimer::timeout, [&] { ++tiques; });
    relogio.start(5);

    botao("Btn_Restaurar")->click();
    relogio.stop();

    ASSERT_TRUE(durante.visto);
    EXPECT_TRUE(durante.faixaVisivel);
    EXPECT_TRUE(durante.marquee);
    EXPECT_TRUE(durante.semNumero);
    EXPECT_EQ(durante.rotulo, QStringLiteral("Restaurando banco....................:"));
    EXPECT_FALSE(durante.restaurarLivre);
    EXPECT_GT(tiques, 0) << "the window's events did not run during the restore";

    // Exactly one information box follows success. Its recorded log holds the full output from the
    // first line to the success text.
    ASSERT_EQ(caixas_.size(), 1u);
    EXPECT_EQ(caixas_[0].icone, QMessageBox::Information);
    EXPECT_EQ(caixas_[0].titulo, QStringLiteral("Informação!"));
    EXPECT_EQ(caixas_[0].texto, QStringLiteral("Backup restaurado com sucesso!"));
    EXPECT_TRUE(caixas_[0].log.startsWith(QStringLiteral("Preparando para restaurar o backup...")));
    EXPECT_TRUE(caixas_[0].log.endsWith(QStringLiteral("***************** FIM *****************"
                                                       "\n\n\nBackup restaurado com sucesso.")));
    // After the success box, the window empties the log, hides the strip and returns the bar to
    // its normal range.
    EXPECT_TRUE(memo()->toPlainText().isEmpty());
    EXPECT_FALSE(progresso()->isVisible());
    EXPECT_GT(barra()->maximum(), 0);
    EXPECT_TRUE(botao("Btn_Restaurar")->isEnabled());
    // The restored database must hold the same sample content as the origin database the backup
    // was made from.
    EXPECT_EQ(t::conteudoAmostra(destino), t::conteudoAmostra(dir + QStringLiteral("/origem.fdb")));
}

TEST_F(RestoreWindowTest, ADamagedBackupFailsWithTheErrorAndKeepsTheLog) {
    const QString dir = t::scratchDir(QStringLiteral("restoure-falha"));
    const QString danificado = t::backupDanificado(t::criaBackupAmostra(dir, 3000));
    const QString destino = dir + QStringLiteral("/restaurado.fdb");
    abre(3052);
    // The server box is pointed at the harness server, so the failure comes from the damaged file
    // rather than from the connection settings.
    campo("Edt_Servidor")->setText(t::firebirdServer());
    campo("Edt_Origem")->setText(danificado);
    campo("Edt_Destino")->setText(destino);
    // This hook also saves a picture while the error box is up, showing the window with the log at
    // that moment.
    janela_->caixa = [this](QMessageBox::Icon i, const QString& titulo, const QString& texto) {
        caixas_.push_back({i, titulo, texto, memo()->toPlainText()});
        salvaFoto(janela_->grab().toImage(), QStringLiteral("Restoure-Falha.png"));
    };

    botao("Btn_Restaurar")->click();

    ASSERT_EQ(caixas_.size(), 1u);
    EXPECT_EQ(caixas_[0].icone, QMessageBox::Critical);
    EXPECT_EQ(caixas_[0].titulo, QStringLiteral("Erro!!"));
    EXPECT_EQ(caixas_[0].texto, QStringLiteral("Ocorreu um erro com a conexão com o Banco,\n"
                                               "Verifique o servidor e a porta do Firebird!!"));
    const QString log = memo()->toPlainText();
    // On failure the log the box saw stays in the memo unchanged, unlike after a success.
    EXPECT_EQ(log, caixas_[0].log);
    EXPECT_TRUE(log.contains(QStringLiteral("***************** INICIO *****************")));
    EXPECT_TRUE(log.endsWith(QStringLiteral("\n\n***************** FIM *****************")));
    EXPECT_FALSE(log.contains(QStringLiteral("Backup restaurado com sucesso.")));
    // More than ten line breaks show that the server's own error output reached the log, not only
    // the markers.
    EXPECT_GT(log.count(QLatin1Char('\n')), 10) << "the server's output is missing:\n"
                                                << log.toStdString();
    EXPECT_FALSE(progresso()->isVisible());
    EXPECT_TRUE(botao("Btn_Restaurar")->isEnabled());
    // A failed restore leaves no destination file behind.
    EXPECT_FALSE(QFileInfo::exists(destino));
}

TEST_F(RestoreWindowTest, UnhandledErrorsShowErrorBoxOnlyWhileAWindowExists) {
    // Without a window there is nothing to show the box on, so the call reports false.
    EXPECT_FALSE(TFrm_Restoure::MostraErroGlobal(QStringLiteral("sem janela")));
    {
        // An empty password is enough here, since this window only hosts the box and runs no
        // restore.
        TFrm_Restoure janela(3052, QString());
        janela.show();
        bool visto = false;
        // The handler is registered before the call, because the real critical box is modal and
        // MostraErroGlobal returns only after it closes.
        comModal<QMessageBox>([&](QMessageBox* m) {
            visto = true;
            EXPECT_EQ(m->windowTitle(), QStringLiteral("Error!"));
            EXPECT_EQ(m->text(), QStringLiteral("Arquivo em uso por outro processo"));
            EXPECT_EQ(m->icon(), QMessageBox::Critical);
            m->accept();
        });
        EXPECT_TRUE(
            TFrm_Restoure::MostraErroGlobal(QStringLiteral("Arquivo em uso por outro processo")));
        EXPECT_TRUE(visto);
    }
    // Leaving the scope destroyed the window, so the call falls back to false.
    EXPECT_FALSE(TFrm_Restoure::MostraErroGlobal(QStringLiteral("depois")));
}
