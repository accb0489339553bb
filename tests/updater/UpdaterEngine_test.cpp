// The updater engine without servers: the wizard's pages and buttons that need no server
// call.

#include "appserver/AppServerClient.h"
#include "appserver/DownloadArquivo.h"
#include "common/Settings.h"
#include "support/RecordingUi.h"
#include "support/RecordingUpdaterView.h"
#include "support/TestEnv.h"
#include "updater/UpdaterEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// ---- The wizard's pages without the server -------------------------------------------------

using t::VisaoGravada;

class AssistenteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("assistente"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        settings_.programFiles = dir_ + QStringLiteral("/pf");
        cliente_ = std::make_unique<TfrmGetFile>(
            settings_, ui_, ui_, [] { return IdentidadeHost{}; }, fpath_);
        download_ = std::make_unique<DownloadArquivo>(*cliente_, settings_, ui_);
        a_ = std::make_unique<AtualizadorBD>(
            ContextoAtualizador{cliente_.get(), download_.get(), &settings_}, nullptr, visao_);
    }

    QString dir_;
    AgentSettings settings_;
    t::UiDeTeste ui_;
    QString fpath_;
    std::unique_ptr<TfrmGetFile> cliente_;
    std::unique_ptr<DownloadArquivo> download_;
    VisaoGravada visao_;
    std::unique_ptr<AtualizadorBD> a_;
};

TEST_F(AssistenteTest, CreationShowsGeralWithItsButtons) {
    a_->publica();
    const TelaAtualizador& t = visao_.telas.back();
    EXPECT_EQ(t.nomePagina, QStringLiteral("Geral"));
    EXPECT_EQ(t.caption, QStringLiteral("Atualizador de Banco de Dados."));
    EXPECT_EQ(t.Btn_Cancelar.caption, QStringLiteral("&Cancelar"));
    EXPECT_TRUE(t.Btn_Cancelar.visivel);
    EXPECT_FALSE(t.btn_voltar.visivel);
    EXPECT_EQ(t.Btn_Avancar.caption, QStringLiteral("Iniciar    "));
    EXPECT_FALSE(t.imagemAvancarEsquerda);
    EXPECT_EQ(t.btn_Detalhes, QStringLiteral("Motrar &Detalhes"));
    EXPECT_EQ(t.paginaSaida, QStringLiteral("Default"));
    EXPECT_FALSE(t.chkBackup);
    EXPECT_FALSE(a_->ConcluiuAtualizacao());
    EXPECT_FALSE(a_->AtualizandoBanco());
}

TEST_F(AssistenteTest, BackupBoxLeadsToNomeBackupAndBack) {
    a_->setChkBackup(true);
    a_->Avancar();
    EXPECT_EQ(a_->tela().pagina, PaginaAtualizador::NomeBackup);
    EXPECT_TRUE(a_->tela().btn_voltar.visivel);
    EXPECT_EQ(a_->tela().Btn_Avancar.caption, QStringLiteral("&Continuar"));

    // Blanks only: the required-field message, and the page stays.
    a_->setEdtBackup(QStringLiteral("   "));
    a_->Avancar();
    EXPECT_EQ(a_->tela().pagina, PaginaAtualizador::NomeBackup);
    ASSERT_EQ(ui_.mensagens.size(), 1);
    EXPECT_TRUE(ui_.mensagens.back().contains(
        QStringLiteral("O campo nome do back-up é requerido!\nPor favor, especifique.")));

    // A file given: the safety backup's hook runs.
    int backups = 0;
    a_->backupSeguranca = [&] {
        ++backups;
        a_->mostraPagina(PaginaAtualizador::Backup);
    };
    a_->setEdtBackup(QStringLiteral("/tmp/x.fbk"));
    a_->Avancar();
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(visao_.telas.back().nomePagina, QStringLiteral("Backup"));
    a_->Voltar();
    EXPECT_EQ(a_->tela().pagina, PaginaAtualizador::NomeBackup);
    a_->Voltar();
    EXPECT_EQ(a_->tela().pagina, PaginaAtualizador::Geral);
    EXPECT_FALSE(a_->tela().btn_voltar.visivel);
    EXPECT_EQ(a_->tela().Btn_Avancar.caption, QStringLiteral("&Iniciar"));
}

TEST_F(AssistenteTest, CancelOnGeralClosesWithoutOutcome) {
    cliente_->setRefazProcesso(true);
    a_->Cancelar();
    EXPECT_TRUE(a_->fechada());
    EXPECT_EQ(visao_.fechamentos, 1);
    EXPECT_TRUE(a_->ClickCancelar());
    EXPECT_FALSE(a_->ConcluiuAtualizacao());
    EXPECT_FALSE(cliente_->RefazProcesso());
}

TEST_F(AssistenteTest, CancelDuringARunOnlySetsTheFlag) {
    a_->estado().AtualizandoBanco = true;
    a_->Cancelar();
    EXPECT_FALSE(a_->fechada());
    EXPECT_TRUE(a_->ClickCancelar());
    a_->Fecha();
    EXPECT_TRUE(a_->fechada());
}

TEST_F(AssistenteTest, DetailsAlternate) {
    a_->Detalhes();
    EXPECT_EQ(a_->tela().paginaSaida, QStringLiteral("Detalhes"));
    EXPECT_EQ(a_->tela().btn_Detalhes, QStringLiteral("Ocultar &Detalhes"));
    a_->Detalhes();
    EXPECT_EQ(a_->tela().paginaSaida, QStringLiteral("Default"));
    EXPECT_EQ(a_->tela().btn_Detalhes, QStringLiteral("Mostrar &Detalhes"));
}

TEST_F(AssistenteTest, AnotherMachineLeavesOnlyFechar) {
    a_->TelaJaAtualizandoBanco(QStringLiteral("ESTACAO02"));
    const TelaAtualizador& t = visao_.telas.back();
    EXPECT_EQ(t.nomePagina, QStringLiteral("JaEstaAtualizando"));
    EXPECT_EQ(t.lblDispalyProcesso,
              QStringLiteral("O processo está sendo executado pela\nmáquina: ESTACAO02"));
    EXPECT_FALSE(t.Btn_Avancar.visivel);
    EXPECT_FALSE(t.btn_voltar.visivel);
    EXPECT_EQ(t.Btn_Cancelar.caption, QStringLiteral("&Fechar"));
    // Next is gone: an auto-press does nothing.
    a_->Avancar();
    EXPECT_FALSE(a_->fechada());
    a_->Cancelar();
    EXPECT_TRUE(a_->fechada());
    EXPECT_FALSE(a_->ConcluiuAtualizacao());
}

TEST_F(AssistenteTest, FrozenPageAutoPressKeepsGoingWithoutUpdates) {
    a_->TelaAtualizacaoCongelada();
    EXPECT_TRUE(a_->ClickCancelar());
    EXPECT_EQ(a_->tela().caption, QStringLiteral("Atualização."));
    a_->setIntervaloAutoPressao(10);
    a_->executaModal();
    EXPECT_TRUE(a_->fechada());
    EXPECT_FALSE(a_->ClickCancelar());
    ASSERT_FALSE(ui_.mensagens.isEmpty());
    EXPECT_TRUE(ui_.mensagens.back().contains(
        QStringLiteral("O sistema será iniciado sem o recurso da atualização automática.")));
}

TEST_F(AssistenteTest, ConnectionFilePageSavesPathIniAndEndsTheApplication) {
    const QString pathIni = dir_ + QStringLiteral("/pf/Orvane/Utilitarios/path.ini");
    t::writeFile(pathIni, QByteArray("[SISTEMA]\nIP=10.0.0.1\n"));
    a_->SetTelaEdicaoIniConexao(QStringLiteral("Servidor não encontrado"));
    const TelaAtualizador& t = visao_.telas.back();
    EXPECT_EQ(t.nomePagina, QStringLiteral("EdicaoINIConexao"));
    EXPECT_EQ(t.lblMsgINI, QStringLiteral("Servidor não encontrado"));
    EXPECT_EQ(t.Btn_Avancar.caption, QStringLiteral("Concluir"));
    EXPECT_TRUE(t.imagemAvancarEsquerda);
    EXPECT_EQ(t.mIniConexao, QStringLiteral("[SISTEMA]\nIP=10.0.0.1\n"));
    a_->setMemoIniConexao(QStringLiteral("[SISTEMA]\nIP=10.0.0.2\nPORTA=9082"));
    a_->Avancar();
    EXPECT_EQ(t::readFile(pathIni), QStringLiteral("[SISTEMA]\nIP=10.0.0.2\nPORTA=9082\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(pathIni).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(visao_.encerramentos, 1);
    EXPECT_TRUE(a_->fechada());
    EXPECT_TRUE(ui_.mensagens.back().contains(
        QStringLiteral("Por favor, o Sistema deve ser reiniciado para que as configurações "
                       "tornem-se efetuadas.")));
}

} // namespace
