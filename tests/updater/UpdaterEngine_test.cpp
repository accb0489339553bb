// The updater engine without servers: the list file's parsing, the safe-form checks, the
// line count, and the wizard's pages and buttons that need no server call.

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

using Linha = LinhaListaAtualizacao;

TEST(ExtraiCampo, CutsAtTheOneCharacterDelimiter) {
    struct Caso {
        const char* texto;
        const char* delimitador;
        int n;
        const char* esperado;
    };
    const Caso casos[] = {
        {"|1|TAB|COL", "|", 0, ""},
        {"|1|TAB|COL", "|", 1, "1"},
        {"|1|TAB|COL", "|", 3, "COL"},
        {"|1|TAB|COL", "|", 4, ""},
        {"|1||COL", "|", 2, ""},
        {"abc", "|", 0, "abc"},
        {"abc", "|", 1, ""},
        {";a; b ;c", ";", 2, " b "},
        // A delimiter of another length never matches: all is field 0.
        {"|a|b", "||", 0, "|a|b"},
        {"|a|b", "", 1, ""},
        {"", "|", 0, ""},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(AtualizadorBD::ExtraiCampo(QString::fromUtf8(c.texto),
                                             QString::fromUtf8(c.delimitador), c.n),
                  QString::fromUtf8(c.esperado))
            << c.texto << " " << c.delimitador << " " << c.n;
    }
}

TEST(LeLinhaLista, ParsesDropsAndCutsEntries) {
    struct Caso {
        const char* nome;
        QString linha;
        bool emTeste;
        std::optional<Linha> esperado;
    };
    const QString longo = QString(300, QLatin1Char('x'));
    const Caso casos[] = {
        {"full entry", QStringLiteral("|1|CONFIGURACOES|VERSAO| = |5.2| a.sql | b.sql |ignored"),
         false,
         Linha{QStringLiteral("1"), QStringLiteral("CONFIGURACOES"), QStringLiteral("VERSAO"),
               QStringLiteral(" = "), QStringLiteral("5.2"), QStringLiteral("a.sql"),
               QStringLiteral("b.sql")}},
        {"another delimiter", QStringLiteral(";0;T;C;;;x.sql"), false,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("x.sql"),
               {}}},
        {"leading blanks", QStringLiteral("   \t|0|T|C|||x.sql"), false,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("x.sql"),
               {}}},
        {"comment after blanks", QStringLiteral("   #|0|T|C|||x.sql"), false, std::nullopt},
        {"comment", QStringLiteral("#|0|T|C|||x.sql"), false, std::nullopt},
        {"empty", QString(), false, std::nullopt},
        {"blanks only", QStringLiteral("    "), false, std::nullopt},
        {"empty table", QStringLiteral("|0| |C|||x.sql"), false, std::nullopt},
        {"empty file name", QStringLiteral("|0|T|C|||  |y.sql"), false, std::nullopt},
        {"five fields only", QStringLiteral("|0|T|C|=|1"), false, std::nullopt},
        {"test-only file, test version off", QStringLiteral("|0|T|C||| em_teste.sql "), false,
         std::nullopt},
        {"test-only file, test version on", QStringLiteral("|0|T|C||| em_teste.sql "), true,
         Linha{QStringLiteral("0"),
               QStringLiteral("T"),
               QStringLiteral("C"),
               {},
               {},
               QStringLiteral("em_teste.sql"),
               {}}},
        {"widths",
         QStringLiteral("|12|") + longo + QLatin1Char('|') + longo + QLatin1Char('|') + longo +
             QLatin1Char('|') + longo + QLatin1Char('|') + longo + QLatin1Char('|') + longo,
         false,
         Linha{QStringLiteral("1"), longo.left(250), longo, longo.left(15), longo.left(50),
               longo.left(250), longo.left(250)}},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(AtualizadorBD::LeLinhaLista(c.linha, c.emTeste), c.esperado) << c.nome;
    }
}

TEST(LeLista, KeepsTheOrderOverAnyLineBreaks) {
    const QByteArray lista = "# lista\r\n|0|T|C|||a.sql\r\n\r\n;0;T;C;;;b.sql\n|0|T|C|||c.sql\r"
                             "|0|T|C|||d.sql";
    const std::vector<Linha> r = AtualizadorBD::LeLista(lista, false);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].ARQUIVO, QStringLiteral("a.sql"));
    EXPECT_EQ(r[1].ARQUIVO, QStringLiteral("b.sql"));
    EXPECT_EQ(r[2].ARQUIVO, QStringLiteral("c.sql"));
    EXPECT_EQ(r[3].ARQUIVO, QStringLiteral("d.sql"));
    // Windows-1252, as the maker writes it.
    const std::vector<Linha> acento = AtualizadorBD::LeLista("|0|T|C|=|\x80|a\xE7\xE3o.sql", false);
    ASSERT_EQ(acento.size(), 1u);
    EXPECT_EQ(acento[0].ARQUIVO, QStringLiteral("ação.sql"));
    EXPECT_EQ(acento[0].VALORCAMPO, QStringLiteral("€"));
}

TEST(CondicaoSegura, OperatorsAndIdentifiers) {
    for (const char* op : {"=", " = ", "<>", "!=", "<", ">", "<=", ">=", "like", "NOT  LIKE",
                           "Containing", "STARTING WITH"}) {
        EXPECT_TRUE(AtualizadorBD::ComparadorValido(QString::fromUtf8(op))) << op;
    }
    for (const char* op : {"", "=1 OR 1", "; DROP", "IS NULL", "<>'", "=(SELECT", "--", "IN"}) {
        EXPECT_FALSE(AtualizadorBD::ComparadorValido(QString::fromUtf8(op))) << op;
    }
    for (const char* id :
         {"CONFIGURACOES", " VERSAO_BANCO ", "\"Mixed Case\"", "RDB$RELATIONS", "\"a\"\"b\""}) {
        EXPECT_TRUE(AtualizadorBD::IdentificadorValido(QString::fromUtf8(id))) << id;
    }
    for (const char* id : {"", "A B", "T; DROP TABLE X", "1ABC", "A.B", "\"open", "X--", "(1)"}) {
        EXPECT_FALSE(AtualizadorBD::IdentificadorValido(QString::fromUtf8(id))) << id;
    }
}

TEST(CaminhoLocalScript, StaysInsideTheScriptsFolder) {
    const QString p = QStringLiteral("/p/SCRIPTS");
    struct Caso {
        const char* nome;
        const char* esperado;
    };
    const Caso casos[] = {
        {"a.sql", "/p/SCRIPTS/a.sql"},
        {" sub\\b.sql ", "/p/SCRIPTS/sub/b.sql"},
        {"sub/./c.sql", "/p/SCRIPTS/sub/c.sql"},
        {"..\\x.sql", ""},
        {"sub/../../x.sql", ""},
        {"/etc/passwd", ""},
        {"\\x.sql", ""},
        {"C:\\x.sql", ""},
        {"", ""},
        {".", ""},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(AtualizadorBD::CaminhoLocalScript(p, QString::fromUtf8(c.nome)),
                  QString::fromUtf8(c.esperado))
            << c.nome;
    }
}

TEST(ContaLinhas, LinesMinusOne) {
    const QString dir = t::scratchDir(QStringLiteral("contalinhas"));
    struct Caso {
        QByteArray conteudo;
        int esperado;
    };
    const Caso casos[] = {
        {"", -1},          {"a", 0},       {"a\n", 0},    {"a\r\nb", 1},
        {"a\r\nb\r\n", 1}, {"a\rb\rc", 2}, {"\n\n\n", 2}, {"a\n\r\nb", 2},
    };
    int i = 0;
    for (const Caso& c : casos) {
        const QString f = dir + QStringLiteral("/f%1").arg(++i);
        t::writeFile(f, c.conteudo);
        EXPECT_EQ(AtualizadorBD::ContaLinhas(f), c.esperado) << c.conteudo.toStdString();
    }
    EXPECT_EQ(AtualizadorBD::ContaLinhas(dir + QStringLiteral("/missing")), 0);
}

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
