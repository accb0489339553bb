// The saved-state journal "logdir.bkp": what is written is read back, damaged lines are
// skipped, and the file stays proportional to the table however often rows are saved.

#include "mirror/MonitorState.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

class EstadoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("estado"));
        caminho_ = dir_ + QStringLiteral("/logdir.bkp");
        arquivo_.setCaminho(caminho_);
    }
    TabelaArquivos lido(ArquivoEstado::Leitura* leitura = nullptr) const {
        TabelaArquivos tabela;
        const ArquivoEstado::Leitura r = ArquivoEstado::le(caminho_, tabela);
        if (leitura != nullptr) {
            *leitura = r;
        }
        return tabela;
    }
    void grava(const LinhaEstado& l) { arquivo_.gravaLinha(tabela_, tabela_.grava(l)); }

    QString dir_, caminho_;
    ArquivoEstado arquivo_;
    TabelaArquivos tabela_;
};

} // namespace

TEST_F(EstadoTest, EveryChangeIsOnDiskInTheTablesOrder) {
    grava({"/m/a", "", ""});
    grava({"/m/b", "B1", "S"});
    grava({"/m/a", "A1", "S"}); // keeps its place
    grava({"/m/c", "", "R"});
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_EQ(tabela_[0].arquivo, QStringLiteral("/m/a"));

    const QStringList fora =
        tabela_.removeSe([](const LinhaEstado& l) { return l.validou == QLatin1String("R"); });
    arquivo_.gravaRemocoes(tabela_, fora);
    EXPECT_EQ(fora, QStringList{"/m/c"});
    grava({"/m/c", "C2", ""}); // back again: now at the end
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_EQ(tabela_[2], (LinhaEstado{"/m/c", "C2", ""}));

    // A new place gets the whole table at the first write.
    const QString outro = dir_ + QStringLiteral("/outro/logdir.bkp");
    QDir().mkpath(dir_ + QStringLiteral("/outro"));
    arquivo_.setCaminho(outro);
    arquivo_.salva(tabela_);
    TabelaArquivos la;
    ArquivoEstado::le(outro, la);
    EXPECT_EQ(la.linhas(), tabela_.linhas());
}

TEST_F(EstadoTest, DamagedLinesAreSkippedAndTheNextWriteStartsClean) {
    grava({"/m/a", "A", "S"});
    grava({"/m/b", "B", "S"});
    grava({"/m/c", "C", "S"});
    QByteArray dados = t::readFile(caminho_).toUtf8();
    // A line whose bytes changed (its digits no longer match) and a torn last line.
    const qsizetype b = dados.indexOf("/m/b");
    dados[b + 3] = 'x';
    dados.chop(5);
    t::writeFile(caminho_, dados);

    ArquivoEstado::Leitura r;
    const TabelaArquivos t1 = lido(&r);
    EXPECT_EQ(r.descartados, 2);
    EXPECT_TRUE(r.cabecalhoOk);
    ASSERT_EQ(t1.count(), 1);
    EXPECT_EQ(t1[0].arquivo, QStringLiteral("/m/a"));

    ArquivoEstado outro;
    outro.setCaminho(caminho_);
    TabelaArquivos t2;
    outro.carrega(t2);
    t2.grava({"/m/d", "D", ""});
    outro.gravaLinha(t2, 1);
    const TabelaArquivos t3 = lido(&r);
    EXPECT_EQ(r.descartados, 0);
    EXPECT_EQ(t3.linhas(), t2.linhas());
}

TEST_F(EstadoTest, AFileOfAnotherFormatGivesAnEmptyStateAndAMissingOneLeavesTheTable) {
    t::writeFile(caminho_, "TClientDataSet binary\x01\x02\n");
    ArquivoEstado::Leitura r;
    EXPECT_TRUE(lido(&r).isEmpty());
    EXPECT_TRUE(r.existia);
    EXPECT_FALSE(r.cabecalhoOk);

    QFile::remove(caminho_);
    tabela_.grava({"/m/a", "", ""});
    const ArquivoEstado::Leitura falta = arquivo_.carrega(tabela_);
    EXPECT_FALSE(falta.existia);
    EXPECT_EQ(tabela_.count(), 1);
}

TEST_F(EstadoTest, SavingAfterEveryRowKeepsTheFileProportionalToTheTable) {
    for (int i = 0; i < 100; ++i) {
        grava({QStringLiteral("/m/%1").arg(i), "", ""});
    }
    for (int volta = 0; volta < 200; ++volta) {
        for (int i = 0; i < 100; ++i) {
            grava({QStringLiteral("/m/%1").arg(i), QString::number(volta), "S"});
        }
        arquivo_.salva(tabela_);
    }
    // 20,100 records written; the file never holds more than about twice the rows.
    EXPECT_LE(arquivo_.registros(), 2 * 100 + 1024 + 2);
    EXPECT_LT(QFileInfo(caminho_).size(), 200 * 1024);
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/.logdir.bkp.tmp")));
}

TEST_F(EstadoTest, AnUnwritablePlaceRaisesAndKeepsTheOldFile) {
    grava({"/m/a", "A", "S"});
    arquivo_.setCaminho(dir_ + QStringLiteral("/nao/existe/logdir.bkp"));
    EXPECT_THROW(grava({"/m/b", "B", "S"}), ErroEstado);
    EXPECT_EQ(lido().count(), 1);
}

TEST_F(EstadoTest, AnyTextOfAFieldComesBackExactly) {
    // Code units that UTF-8 cannot carry (unpaired surrogates) and texts that look like the
    // escapes themselves.
    const QString sozinho = QString(QChar(0xD800)) + QStringLiteral("a") + QChar(0xDFFF);
    const std::vector<QString> nomes{
        QStringLiteral("/m/") + sozinho,
        QStringLiteral("/m/fim") + QChar(0xDC80),
        QStringLiteral("/m/caf\uFFFD.txt"),
        QStringLiteral("/m/\\uD800 e \\u e \\\\u.txt"),
        QStringLiteral("/m/tab\t lf\n cr\r \\.txt"),
        QStringLiteral("/m/😀 par inteiro.txt"),
    };
    for (const QString& n : nomes) {
        grava({n, "A", sozinho});
    }
    ArquivoEstado::Leitura r;
    const TabelaArquivos lidos = lido(&r);
    EXPECT_EQ(r.descartados, 0);
    EXPECT_EQ(lidos.linhas(), tabela_.linhas());
    for (const QString& n : nomes) {
        EXPECT_GE(lidos.indexOf(n), 0) << n.toStdString();
    }
    // The whole table written anew reads back the same.
    arquivo_.compacta(tabela_);
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
}

// The journal names customer files: it is the agent's alone whatever the umask, also when
// a temporary file an interrupted write left behind was open to others.
TEST_F(EstadoTest, TheJournalIsClosedToOthersWhateverTheUmaskAndWhatWasLeftBehind) {
    const QString temporario =
        dir_ + QLatin1Char('/') + QString::fromLatin1(ArquivoEstado::NomeTemporario);
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        t::writeFile(temporario, QStringLiteral("resto"));
        ASSERT_EQ(::chmod(QFile::encodeName(temporario).constData(), 0666), 0);
        const mode_t antes = ::umask(mascara);
        grava({QStringLiteral("/m/a%1").arg(mascara), "A", "S"});
        arquivo_.compacta(tabela_);
        ::umask(antes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(caminho_).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(lido().linhas(), tabela_.linhas());
    }
}
