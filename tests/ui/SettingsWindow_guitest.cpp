// The settings window against a real configuration database and a real dados.ini: its
// modes, the record's save and cancel, the connection tests' boxes, the extra database
// page and its grid, and pictures of every page.

#include "support/SettingsFixture.h"
#include "ui/SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Converts to std::string so QString values can be streamed after a gtest assertion and show up in
// its failure message.
std::string s(const QString& q) {
    return q.toStdString();
}

// Each test gets a configuration database, a list and a dados.ini from the base fixture, plus its
// own fake callbacks. SetUp then writes known values into CONFIGURACOES so every test starts from
// the same stored record.
class SettingsWindowTest : public ::testing::Test, protected t::BaseConfiguracoes {
protected:
    void SetUp() override {
        prepara("settings-window");
        // These values are what the tests read back. TIPO_ENVIO_FTP = 0 is why Rdb_Ftp starts
        // checked. SERVIDORFTP and CBRECOLIXO are never edited by a test, so their survival after
        // Salvar shows that columns without a shown control are kept.
        conexao.execute(
            QStringLiteral("update CONFIGURACOES set HORABKP = '22:30', SEG = 1, TER = 0, QUA = 1, "
                           "BKPAUTOMATICO = 1, "
                           "TIPO_ENVIO_FTP = 0, ENTIDADEFTP = 'ACME', PROXYSERVER = 'proxy.lan', "
                           "PROXYPORT = 8080, SERVIDORFTP = 'ftp.maker', CBRECOLIXO = 1"));
        // A one-byte file. It serves as a path that counts as a real file in the Adicionar tests,
        // unlike the folder `dir`.
        arquivo_ = dir + QStringLiteral("/extra.fdb");
        t::writeFile(arquivo_, "x");
    }

    // Builds a fresh window whose context callbacks only record and answer from fixture fields.
    // reabreRegistroPrincipal counts calls, testaFtp logs the type it gets, and both connection
    // tests return respostaTeste_. mensagem and confirma are replaced only after construction, so
    // only boxes raised later reach caixas_ and perguntas_. Each box is stored as "title|text",
    // the form every expectation compares against.
    std::unique_ptr<TFrm_Configuracoes> janela() {
        ContextoConfiguracoes c{conexao, lista, menu, icones, dadosIni};
        c.reabreRegistroPrincipal = [this] { ++reaberturas_; };
        c.testaFtp = [this](int tipo) {
            tipos_ << tipo;
            return respostaTeste_;
        };
        c.testaMySql = [this] { return respostaTeste_; };
        c.monitorTrabalhando = [this] { return monitor_; };
        auto j = std::make_unique<TFrm_Configuracoes>(std::move(c));
        j->mensagem = [this](const QString& titulo, const QString& texto, QMessageBox::Icon i) {
            caixas_ << titulo + QLatin1Char('|') + texto;
            icones_ << i;
        };
        j->confirma = [this](const QString& titulo, const QString& texto) {
            perguntas_ << titulo + QLatin1Char('|') + texto;
            return resposta_;
        };
        return j;
    }

    // Runs a new query each time and takes row 0 by column name. It therefore shows what reached
    // the database, not what the controls hold.
    QVariant coluna(const char* nome) {
        return conexao.query(QStringLiteral("select * from CONFIGURACOES"))
            .value(0, QString::fromLatin1(nome));
    }

    // Sends one KeyPress per character, with key code 0 and the character as text, straight to the
    // widget. The input then goes through the widget's own key handling, unlike setText. This is
    // how "filial's" comes out as "FILIAL'S" and "0715" is stored as 07:15. No KeyRelease is sent.
    static void digita(QWidget* w, const QString& texto) {
        w->setFocus();
        for (QChar ch : texto) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(w, &press);
        }
    }

    QString arquivo_;
    int reaberturas_ = 0;
    QList<int> tipos_;
    // Answer returned by testaFtp and testaMySql alike; flipping it picks the success or the error
    // box.
    bool respostaTeste_ = true;
    bool monitor_ = false;
    // Answer given to confirma, for example to the Cancelar question.
    bool resposta_ = true;
    QStringList caixas_;
    // Kept in step with caixas_: entry i is the icon of box i.
    QList<QMessageBox::Icon> icones_;
    QStringList perguntas_;
};

// The enabled state of the Alterar, Salvar, Cancelar and Sair buttons and the page panel. The
// defaulted == lets one EXPECT_EQ check a whole mode: view mode is {true, false, false, true,
// false} and edit mode is the reverse.
struct Estado {
    bool alterar, salvar, cancelar, sair, painel;
    bool operator==(const Estado&) const = default;
};

Estado estado(TFrm_Configuracoes& j) {
    return {j.Btn_Alterar->isEnabled(), j.Btn_Salvar->isEnabled(), j.Btn_Cancelar->isEnabled(),
            j.Btn_Sair->isEnabled(), j.Pnl_Principal->isEnabled()};
}

TEST_F(SettingsWindowTest, OpensInViewModeOnTheGeneralPageWithTheStoredValues) {
    auto j = janela();
    j->show();
    EXPECT_EQ(j->windowTitle(), QStringLiteral("Configurações"));
    QStringList paginas;
    for (int i = 0; i < j->Pnl_Principal->count(); ++i) {
        paginas << j->Pnl_Principal->tabText(i);
    }
    EXPECT_EQ(paginas, (QStringList{QStringLiteral("Configurações Gerais"),
                                    QStringLiteral("Configurações de Conexão"),
                                    QStringLiteral("Configuração de Portas"),
                                    QStringLiteral("Backups Adic.")}));
    EXPECT_EQ(j->Pnl_Principal->currentIndex(), 0);
    EXPECT_EQ(estado(*j), (Estado{true, false, false, true, false}));
    // The panel itself is disabled in view mode, and this checks that page 3 is disabled as well.
    EXPECT_FALSE(j->Pnl_Principal->widget(3)->isEnabled()); // the extra page too
    EXPECT_EQ(j->DB_HORABKP->text(), QStringLiteral("22:30"));
    EXPECT_TRUE(j->marcas.value(QStringLiteral("SEG"))->isChecked());
    EXPECT_FALSE(j->marcas.value(QStringLiteral("TER"))->isChecked());
    EXPECT_TRUE(j->Rdb_Ftp->isChecked());
    EXPECT_EQ(j->DB_ENTIDADEFTP->text(), QStringLiteral("ACME"));
    EXPECT_EQ(j->DB_PROXYPORT->text(), QStringLiteral("8080"));
    EXPECT_EQ(j->marcas.value(QStringLiteral("BKPEMAIL"))->toolTip(),
              QStringLiteral("Marque esta opção para que o backup possa ser iniciado pela Orvane "
                             "Sistemas!!"));
    EXPECT_EQ(j->marcas.value(QStringLiteral("BACKUP_LOCAL"))->text(),
              QStringLiteral("Gravar backup no servidor local"));
    // marcas holds the check boxes keyed by their column name; 13 entries are expected.
    EXPECT_EQ(j->marcas.size(), 13);
    EXPECT_EQ(j->Rdb_Ftp->text(), QStringLiteral("FTP "));
    // Alterar alone swaps every flag, going from view mode to edit mode.
    j->Alterar();
    EXPECT_EQ(estado(*j), (Estado{false, true, true, false, true}));
}

TEST_F(SettingsWindowTest, SaveStoresTheControlsAndKeepsTheColumnsNotShown) {
    auto j = janela();
    j->show();
    j->Alterar();
    // Selecting first makes the typed digits replace "22:30" instead of being added to it.
    j->DB_HORABKP->selectAll();
    digita(j->DB_HORABKP, QStringLiteral("0715"));
    j->marcas.value(QStringLiteral("SEG"))->setChecked(false);
    j->marcas.value(QStringLiteral("DOM"))->setChecked(true);
    j->Rdb_Sftp->setChecked(true);
    j->Pnl_Principal->setCurrentIndex(1);
    j->DB_ENTIDADEFTP->clear();
    // The apostrophe checks that a quote in the text reaches the database unchanged, as asserted
    // on the ENTIDADEFTP column.
    digita(j->DB_ENTIDADEFTP, QStringLiteral("filial's"));
    EXPECT_EQ(j->DB_ENTIDADEFTP->text(), QStringLiteral("FILIAL'S"));
    j->Salvar();
    EXPECT_EQ(caixas_, QStringList{QStringLiteral("Informação!|Configuração salva com sucesso!")});
    EXPECT_EQ(estado(*j), (Estado{true, false, false, true, false}));
    EXPECT_EQ(coluna("HORABKP").toTime(), QTime(7, 15));
    EXPECT_EQ(coluna("SEG").toInt(), 0);
    EXPECT_EQ(coluna("DOM").toInt(), 1);
    // QUA was set to 1 in SetUp and not touched, so a save must not reset the days left alone.
    EXPECT_EQ(coluna("QUA").toInt(), 1);
    EXPECT_EQ(coluna("TIPO_ENVIO_FTP").toInt(), 1);
    EXPECT_EQ(coluna("ENTIDADEFTP").toString(), QStringLiteral("FILIAL'S"));
    EXPECT_EQ(coluna("SERVIDORFTP").toString(), QStringLiteral("ftp.maker"));
    EXPECT_EQ(coluna("CBRECOLIXO").toInt(), 1);
}

TEST_F(SettingsWindowTest, CancelYesThenAlterarSalvarStoresTheEarlierValues) {
    auto j = janela();
    j->show();
    j->Alterar();
    j->marcas.value(QStringLiteral("SEG"))->setChecked(false);
    j->DB_HORABKP->setText(QStringLiteral("09:15"));
    j->DB_PROXYSERVER->setText(QStringLiteral("outro"));
    // No: nothing happens.
    resposta_ = false;
    j->Cancelar();
    EXPECT_EQ(estado(*j), (Estado{false, true, true, false, true}));
    EXPECT_FALSE(j->marcas.value(QStringLiteral("SEG"))->isChecked());
    resposta_ = true;
    j->Cancelar();
    EXPECT_EQ(perguntas_.last(),
              QStringLiteral("Confirmação!|A alteração não será gravada! Deseja continuar?"));
    EXPECT_EQ(estado(*j), (Estado{true, false, false, true, false}));
    EXPECT_TRUE(j->marcas.value(QStringLiteral("SEG"))->isChecked());
    EXPECT_EQ(j->DB_HORABKP->text(), QStringLiteral("22:30"));
    // Saving right after the accepted cancel writes whatever the controls now hold. Finding
    // SetUp's values in the database proves Cancelar reloaded the controls and did not just leave
    // edit mode.
    j->Alterar();
    j->Salvar();
    EXPECT_EQ(coluna("SEG").toInt(), 1);
    EXPECT_EQ(coluna("HORABKP").toTime(), QTime(22, 30));
    EXPECT_EQ(coluna("PROXYSERVER").toString(), QStringLiteral("proxy.lan"));
}

TEST_F(SettingsWindowTest, ClosingDropsUnsavedEditsAndReopensTheAgentsRecord) {
    auto j = janela();
    j->show();
    j->Alterar();
    j->marcas.value(QStringLiteral("BKPAUTOMATICO"))->setChecked(false);
    // Cleared beforehand so that filtered() being true afterwards can only come from the close.
    lista.setFiltered(false);
    j->close();
    EXPECT_EQ(reaberturas_, 1);
    EXPECT_TRUE(lista.filtered());
    EXPECT_FALSE(j->isVisible());
    // The edit was never saved, so the stored value is still SetUp's 1.
    EXPECT_EQ(coluna("BKPAUTOMATICO").toInt(), 1);
}

TEST_F(SettingsWindowTest, ConnectionTestsAndMonitorBox) {
    struct Caso {
        bool sftp;
        bool resposta;
        int tipo;
        const char* caixa;
        QMessageBox::Icon icone;
    };
    // Each case picks the radio button and the canned answer. The type passed to testaFtp follows
    // the button (Ftp gives 0, Sftp gives 1), and the answer picks an Information or a Critical
    // box.
    const Caso casos[] = {
        {false, true, 0, "Informação!|Conexão com ftp OK!", QMessageBox::Information},
        {true, false, 1,
         "Erro.|Não foi possível conectar com o servidor ftp. \nVerifique a porta 21 com o "
         "administrador da rede.",
         QMessageBox::Critical},
    };
    auto j = janela();
    j->Alterar();
    for (const Caso& c : casos) {
        (c.sftp ? j->Rdb_Sftp : j->Rdb_Ftp)->setChecked(true);
        respostaTeste_ = c.resposta;
        caixas_.clear();
        icones_.clear();
        j->Btn_TestaFtp->click();
        EXPECT_EQ(tipos_.last(), c.tipo);
        EXPECT_EQ(caixas_, QStringList{QString::fromUtf8(c.caixa)});
        EXPECT_EQ(icones_.value(0), c.icone);
    }
    caixas_.clear();
    respostaTeste_ = true;
    // Two clicks, success and then failure, must give exactly two boxes in that order.
    j->Btn_TestaMySql->click();
    respostaTeste_ = false;
    j->Btn_TestaMySql->click();
    EXPECT_EQ(caixas_, (QStringList{QStringLiteral("Informação.|Conexão com MySql OK."),
                                    QStringLiteral("Erro.|Não foi possível conectar com MySql. \n"
                                                   "Verifique a porta 3306 e/ou firewall com o "
                                                   "administrador da rede.")}));
    // Btn_Atualizar asks monitorTrabalhando. A busy monitor checks Chk_Comparando and locks it; an
    // idle one clears the check.
    monitor_ = true;
    j->Btn_Atualizar->click();
    EXPECT_TRUE(j->Chk_Comparando->isChecked());
    EXPECT_FALSE(j->Chk_Comparando->isEnabled());
    monitor_ = false;
    j->Btn_Atualizar->click();
    EXPECT_FALSE(j->Chk_Comparando->isChecked());
}

TEST_F(SettingsWindowTest, ExtraPageGridAndSystemList) {
    auto j = janela();
    j->show();
    j->Alterar();
    j->Pnl_Principal->setCurrentIndex(3);
    QTableWidget* g = j->Grd_Sistemas;
    // The base fixture's data yields three rows; row 2 is the extra entry with code 5.
    ASSERT_EQ(g->rowCount(), 3);
    QStringList cab;
    QList<int> larguras;
    for (int c = 0; c < g->columnCount(); ++c) {
        cab << (g->horizontalHeaderItem(c) ? g->horizontalHeaderItem(c)->text() : QString());
        larguras << g->columnWidth(c);
    }
    EXPECT_EQ(
        cab, (QStringList{QString(), QStringLiteral("Código"), QStringLiteral("Descrição"),
                          QStringLiteral("Caminho"), QStringLiteral("Sel"), QString(), QString()}));
    // Only columns 0–2 and 4–5 have fixed widths checked. Column 3, the path, and the hidden
    // column 6 are left out.
    EXPECT_EQ(larguras.mid(0, 3), (QList<int>{15, 44, 108}));
    EXPECT_EQ(larguras.mid(4, 2), (QList<int>{36, 36}));
    EXPECT_TRUE(g->isColumnHidden(TFrm_Configuracoes::ColPadrao));
    EXPECT_EQ(g->selectionBehavior(), QAbstractItemView::SelectRows);
    // Rows 0 and 1 get different grey shades in the code column, so the first two rows can be told
    // apart.
    EXPECT_EQ(g->item(0, 1)->background().color(), QColor(220, 220, 220));
    EXPECT_EQ(g->item(1, 1)->background().color(), QColor(235, 235, 235));
    EXPECT_EQ(g->item(2, 1)->text(), QStringLiteral("5"));
    EXPECT_EQ(g->item(2, TFrm_Configuracoes::ColRemover)->data(Qt::UserRole).toString(),
              QStringLiteral("0"));
    EXPECT_EQ(g->item(0, TFrm_Configuracoes::ColRemover)->data(Qt::UserRole).toString(),
              QStringLiteral("4"));
    EXPECT_FALSE(g->item(0, TFrm_Configuracoes::ColSelecao)->icon().isNull());

    // The combo's first item is OUTROS with data -1000. While it is selected, the description
    // label and edit are shown; choosing ESTOQUE hides both.
    EXPECT_EQ(j->Cmb_Sistema->itemText(0), QStringLiteral("OUTROS"));
    EXPECT_EQ(j->Cmb_Sistema->itemData(0).toInt(), -1000);
    EXPECT_FALSE(j->Edt_Descricao->isHidden());
    const int estoque = j->Cmb_Sistema->findText(QStringLiteral("ESTOQUE"));
    ASSERT_GT(estoque, 0);
    j->Cmb_Sistema->setCurrentIndex(estoque);
    EXPECT_TRUE(j->Edt_Descricao->isHidden());
    EXPECT_TRUE(j->Lbl_Descricao->isHidden());
    j->Cmb_Sistema->setCurrentIndex(0);
    EXPECT_FALSE(j->Lbl_Descricao->isHidden());

    // A double-click on the remove cell of the agent's own system does nothing.
    const QString antes = t::readFile(dadosIni);
    j->CelulaDuploClique(0, TFrm_Configuracoes::ColRemover);
    EXPECT_EQ(g->rowCount(), 3);
    EXPECT_EQ(lista.all().size(), 3u);
    // "Sel" of family 8 flips the cell and stores the family.
    j->CelulaDuploClique(1, TFrm_Configuracoes::ColSelecao);
    EXPECT_EQ(g->item(1, TFrm_Configuracoes::ColSelecao)->data(Qt::UserRole).toString(),
              QStringLiteral("2"));
    // Checks the family's value in the fixture's backups() record after the Sel toggle.
    EXPECT_EQ(backups()[23], 0);
    // The remove cell of the extra entry: file line, row and record gone.
    j->CelulaDuploClique(2, TFrm_Configuracoes::ColRemover);
    EXPECT_EQ(g->rowCount(), 2);
    // Removing the extra entry clears it from three places: its dados.ini line, its grid row and
    // its list record.
    EXPECT_TRUE(linhas().isEmpty()) << s(antes);
    EXPECT_EQ(noLista(5), nullptr);
}

TEST_F(SettingsWindowTest, AdicionarChecksThenAddsOutrosAndRefillsTheGrid) {
    auto j = janela();
    j->show();
    j->Alterar();
    j->Pnl_Principal->setCurrentIndex(3);
    // With an empty description the first check fires, and nothing else is validated.
    j->Btn_Adicionar->click();
    EXPECT_EQ(caixas_, QStringList{QStringLiteral("Backup-OV|Por favor, Informe uma descrição")});
    j->Edt_Descricao->setText(QStringLiteral("BALCAO"));
    j->Edt_Host->setText(QStringLiteral("10.1.1.1"));
    j->Edt_Porta->setText(QStringLiteral("3050"));
    // A folder fails the file check. The path text is then selected so the operator can retype it.
    j->Edt_Caminho->setText(dir); // a folder
    caixas_.clear();
    j->Btn_Adicionar->click();
    EXPECT_EQ(caixas_,
              QStringList{QStringLiteral("Backup-OV|Por favor, Selecione um arquivo valido")});
    EXPECT_TRUE(j->Edt_Caminho->hasSelectedText());
    // Stands in for the file dialog, so Btn_Caminho copies arquivo_ into Edt_Caminho.
    j->escolheArquivo = [this] { return arquivo_; };
    j->Btn_Caminho->click();
    EXPECT_EQ(j->Edt_Caminho->text(), arquivo_);
    caixas_.clear();
    j->Btn_Adicionar->click();
    EXPECT_TRUE(caixas_.isEmpty()) << s(caixas_.join(QLatin1Char('\n')));
    EXPECT_EQ(linhas().last(), QStringLiteral("1000|10.1.1.1/3050:") + arquivo_);
    ASSERT_EQ(j->Grd_Sistemas->rowCount(), 4);
    EXPECT_EQ(j->Grd_Sistemas->item(3, 1)->text(), QStringLiteral("1000"));
    EXPECT_EQ(j->Grd_Sistemas->item(3, 2)->text(), QStringLiteral("BALCAO"));
    // The system list also gets the new entry, as "code:description".
    EXPECT_EQ(itensSistema().first(), QStringLiteral("1000:BALCAO"));
}

TEST_F(SettingsWindowTest, AdicionarWithABadDadosIniLineNamesFileAndLine) {
    t::writeFile(dadosIni, "5|h5/3050:/x/folha.fdb\r\nFOLHA|x\r\n");
    auto j = janela();
    j->show();
    j->Alterar();
    j->Pnl_Principal->setCurrentIndex(3);
    j->Edt_Descricao->setText(QStringLiteral("BALCAO"));
    j->Edt_Host->setText(QStringLiteral("10.1.1.1"));
    j->Edt_Porta->setText(QStringLiteral("3050"));
    j->Edt_Caminho->setText(arquivo_);
    j->Btn_Adicionar->click();
    ASSERT_EQ(caixas_.size(), 1);
    EXPECT_TRUE(caixas_[0].contains(dadosIni)) << s(caixas_[0]);
    EXPECT_TRUE(caixas_[0].contains(QStringLiteral("linha 2"))) << s(caixas_[0]);
    // Both the file and the grid are left as they were: nothing is appended.
    EXPECT_EQ(linhas().size(), 2);
    EXPECT_EQ(j->Grd_Sistemas->rowCount(), 3);
}

// Every page in view and edit mode, the grid with a family row and an extra entry.
TEST_F(SettingsWindowTest, Pictures) {
    // The output folder can be set through the environment. Otherwise it goes under the test root,
    // named after the Qt platform, so runs on different platforms don't overwrite each other.
    QString pasta = qEnvironmentVariable("BACKUPOV_SCREENS_DIR");
    if (pasta.isEmpty()) {
        pasta =
            t::testRoot() + QStringLiteral("/settings-pictures-") + QGuiApplication::platformName();
    }
    QDir().mkpath(pasta);
    auto j = janela();
    j->show();
    // Lets the first show lay out and paint before the first grab.
    QCoreApplication::processEvents();
    const char* nomes[] = {"Geral", "Conexao", "Portas", "BackupsAdic"};
    // Mode 0 is view mode and mode 1 is edit mode. Alterar is called once, before the second pass,
    // so 8 pictures are written in all.
    for (int modo = 0; modo < 2; ++modo) {
        if (modo == 1) {
            j->Alterar();
        }
        for (int p = 0; p < 4; ++p) {
            // In view mode the pages cannot be switched by the operator; the test does.
            j->Pnl_Principal->setCurrentIndex(p);
            if (p == 3) {
                // Page 3's grid is refilled before the grab so the picture shows the family row
                // and the extra entry.
                j->PreencheBackupsAdicionais();
            }
            QCoreApplication::processEvents();
            const QString arquivo =
                pasta + QStringLiteral("/Configuracoes-%1-%2.png")
                            .arg(QLatin1String(nomes[p]), modo == 0 ? QStringLiteral("Visualizacao")
                                                                    : QStringLiteral("Edicao"));
            ASSERT_TRUE(j->grab().save(arquivo, "PNG")) << s(arquivo);
            // A PNG of 1000 bytes or less is treated as an almost empty grab.
            EXPECT_GT(QFileInfo(arquivo).size(), 1000) << s(arquivo);
            std::printf("window picture: %s\n", qPrintable(arquivo));
        }
    }
}

} // namespace
