// The saved-state journal "logdir.bkp": what is written is read back (each row's
// MarcaArquivo too), damaged lines are skipped, a journal of the first version (no
// MarcaArquivo) is read and written anew, and the file stays proportional to the table
// however often rows are saved.

#include "mirror/MonitorState.h"
#include "mirror/TestMonitor.h"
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
    grava({"/m/a", "", "", {}});
    grava(
        {"/m/b", "B1", "S", {0, -1'000'000'001, 1'700'000'000'123'456'789, 18446744073709551615u}});
    grava({"/m/a", "A1", "S", {31744, 1, 2, 3}}); // keeps its place
    grava({"/m/c", "", "R", {}});
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_EQ(tabela_[0].arquivo, QStringLiteral("/m/a"));

    const QStringList fora =
        tabela_.removeSe([](const LinhaEstado& l) { return l.validou == QLatin1String("R"); });
    arquivo_.gravaRemocoes(tabela_, fora);
    EXPECT_EQ(fora, QStringList{"/m/c"});
    grava({"/m/c", "C2", "", {}}); // back again: now at the end
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_EQ(tabela_[2], (LinhaEstado{"/m/c", "C2", "", {}}));
    grava({"/m/a", "A1", "S", {}}); // its MarcaArquivo dropped
    EXPECT_EQ(lido().linhas(), tabela_.linhas());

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
    grava({"/m/a", "A", "S", {}});
    grava({"/m/b", "B", "S", {}});
    grava({"/m/c", "C", "S", {}});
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
    t2.grava({"/m/d", "D", "", {}});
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
    tabela_.grava({"/m/a", "", "", {}});
    const ArquivoEstado::Leitura falta = arquivo_.carrega(tabela_);
    EXPECT_FALSE(falta.existia);
    EXPECT_EQ(tabela_.count(), 1);
}

TEST_F(EstadoTest, SavingAfterEveryRowKeepsTheFileProportionalToTheTable) {
    for (int i = 0; i < 100; ++i) {
        grava({QStringLiteral("/m/%1").arg(i), "", "", {}});
    }
    for (int volta = 0; volta < 200; ++volta) {
        for (int i = 0; i < 100; ++i) {
            grava({QStringLiteral("/m/%1").arg(i), QString::number(volta), "S", {volta, 0, 0, 0}});
        }
        arquivo_.salva(tabela_);
    }
    // 20,100 records written; the file never holds more than about twice the rows.
    EXPECT_LE(arquivo_.registros(), 2 * 100 + 1024 + 2);
    EXPECT_LT(QFileInfo(caminho_).size(), 200 * 1024);
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/.logdir.bkp.tmp")));
}

TEST_F(EstadoTest, APassThatWroteTwoRecordsARowLeavesOneARow) {
    // What a first pass over 3,000 new files writes: each row before its event and after.
    for (int i = 0; i < 3000; ++i) {
        grava({QStringLiteral("/m/%1").arg(i), QStringLiteral("A%1").arg(i), "", {i, 1, 1, 1}});
        grava({QStringLiteral("/m/%1").arg(i), QStringLiteral("A%1").arg(i), "S", {i, 1, 1, 1}});
        arquivo_.salva(tabela_);
    }
    EXPECT_EQ(arquivo_.registros(), 1 + 6000);
    arquivo_.sincroniza(tabela_);
    EXPECT_EQ(arquivo_.registros(), 1 + 3000);
    EXPECT_EQ(t::readFile(caminho_).count(QLatin1Char('\n')), 1 + 3000);
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
    // A pass that changed a few rows appends them and leaves the rest as it is.
    for (int i = 0; i < 10; ++i) {
        grava({QStringLiteral("/m/%1").arg(i), QStringLiteral("B%1").arg(i), "S", {i, 2, 1, 1}});
    }
    arquivo_.sincroniza(tabela_);
    EXPECT_EQ(arquivo_.registros(), 1 + 3000 + 10);
    EXPECT_EQ(lido().linhas(), tabela_.linhas());
}

// A journal of several MiB is read a block at a time: records that straddle the blocks'
// ends (paths of every length, removals, rows written twice) come back as written, and a
// torn last record is still the only one dropped.
TEST_F(EstadoTest, AJournalLargerThanAReadBlockComesBackWhole) {
    for (int i = 0; i < 12000; ++i) {
        const QString arquivo = QStringLiteral("/m/%1/").arg(i % 97) +
                                QString(i % 211, QChar(u'ç')) + QString::number(i);
        grava({arquivo,
               QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')).toUpper(),
               "",
               {i, i, i, static_cast<quint64>(i)}});
        if (i % 3 == 0) {
            grava({arquivo, QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('F')), "S", {}});
        }
        if (i % 7 == 0) {
            tabela_.remove(arquivo);
            arquivo_.gravaRemocao(tabela_, arquivo);
        }
    }
    ASSERT_GT(QFileInfo(caminho_).size(), 3 << 20);
    ArquivoEstado::Leitura r;
    EXPECT_EQ(lido(&r).linhas(), tabela_.linhas());
    EXPECT_EQ(r.descartados, 0);

    QFile f(caminho_);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(t::linhaDiario("P\t/m/torn\tA\tS\t\t\t\t").chopped(1));
    f.close();
    EXPECT_EQ(lido(&r).linhas(), tabela_.linhas());
    EXPECT_EQ(r.descartados, 1);
}

TEST_F(EstadoTest, AnUnwritablePlaceRaisesAndKeepsTheOldFile) {
    grava({"/m/a", "A", "S", {}});
    arquivo_.setCaminho(dir_ + QStringLiteral("/nao/existe/logdir.bkp"));
    EXPECT_THROW(grava({"/m/b", "B", "S", {}}), ErroEstado);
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
        grava({n, "A", sozinho, {}});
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
        grava({QStringLiteral("/m/a%1").arg(mascara), "A", "S", {}});
        arquivo_.compacta(tabela_);
        ::umask(antes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(caminho_).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(lido().linhas(), tabela_.linhas());
    }
}

// A journal as the first version of the agent wrote it: its rows come back without a
// MarcaArquivo, and the first change writes the whole file anew in the current version.
TEST_F(EstadoTest, AJournalOfTheFirstVersionIsReadWithoutMarcasAndWrittenAnew) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(BACKUPOV_SOURCE_DIR "/tests/mirror/data/logdir-v1.bkp"),
                            caminho_));
    ASSERT_TRUE(QFile::setPermissions(caminho_, QFile::ReadOwner | QFile::WriteOwner));
    const QString raiz = QStringLiteral("/srv/backup-ov/ARQUIVOS/");
    const std::vector<LinhaEstado> esperado{
        {raiz + "a.txt", "56AED7E7485FF03D5605B885B86E947E", "S", {}},
        {raiz + "b.txt", "C25FD386FF5EB6D683E1F38F5FB4C8E1", "S", {}},
        {raiz + "sub/c d.txt", "BF779E0933A882808585D19455CD7937", "", {}},
    };
    ArquivoEstado::Leitura r;
    EXPECT_EQ(lido(&r).linhas(), esperado);
    EXPECT_EQ(r.versao, 1);
    EXPECT_EQ(r.descartados, 0);
    EXPECT_TRUE(r.cabecalhoOk);

    // A record of the current version never follows the old first line.
    arquivo_.carrega(tabela_);
    ASSERT_EQ(tabela_.linhas(), esperado);
    grava({raiz + "b.txt", "C25FD386FF5EB6D683E1F38F5FB4C8E1", "S", {12, 34, 56, 78}});
    EXPECT_EQ(lido(&r).linhas(), tabela_.linhas());
    EXPECT_EQ(r.versao, 2);
    EXPECT_EQ(r.descartados, 0);
    EXPECT_EQ(arquivo_.registros(), 4);
}

TEST_F(EstadoTest, AMarcaThatIsNotFourNumbersDropsItsLine) {
    grava({"/m/a", "A", "S", {1, 2, 3, 4}});
    const QByteArray bom = t::readFile(caminho_).toUtf8();
    // Lines of the right form and a good checksum whose MarcaArquivo is damaged.
    const std::vector<QByteArray> registros{
        "P\t/m/b\tB\tS\t1\t2\t3",
        "P\t/m/b\tB\tS\t1\t2\t3\t",
        "P\t/m/b\tB\tS\tx\t2\t3\t4",
        "P\t/m/b\tB\tS\t-1\t2\t3\t4",
        "P\t/m/b\tB\tS\t1\t2\t3\t-4",
        "P\t/m/b\tB\tS\t1 \t2\t3\t4",
        "P\t/m/b\tB\tS\t1\t\t3\t4",
        "P\t/m/b\tB\tS\t99999999999999999999\t2\t3\t4",
        "P\t/m/b\tB\tS",
    };
    for (const QByteArray& registro : registros) {
        SCOPED_TRACE(registro.toStdString());
        t::writeFile(caminho_, bom + t::linhaDiario(registro));
        ArquivoEstado::Leitura r;
        const TabelaArquivos lidos = lido(&r);
        EXPECT_EQ(r.descartados, 1);
        EXPECT_EQ(lidos.linhas(), tabela_.linhas());
    }
}
