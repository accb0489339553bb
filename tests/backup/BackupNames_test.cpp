/*
 * Checks the agent's naming and conversion helpers against fixed tables. These cover: the
 * comparison key shared by an archive and its database path, the ASCII-letter filter, the null and
 * blank fallback for database values, the version query chosen by system code, and file sizes as
 * decimal text. Each table row is checked on its own and tagged with its input, so a failure names
 * the case.
 */
#include "backup/BackupNames.h"
#include "common/ProgramLog.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace backupov;

namespace {

// The key comes from the part of the path after the last "/" or "\". After removing ZIP, RAR, FDB,
// FDK and FBK once each in that order, it keeps only ASCII letters, upper-cased. For example,
// "FDFBKB.txt" keeps FDB because that pass finds none; the FBK pass then cuts the inner "FBK",
// leaving "FDBTXT".
TEST(ChaveArquivoBackup, ArchiveAndDatabaseGiveTheSameKey) {
    const std::vector<std::pair<QString, QString>> casos = {
        {QStringLiteral("/dados/BKP/ContabilOV_FDB_20240131.zip"), QStringLiteral("CONTABILOV")},
        {QStringLiteral("/dados/ContabilOV.FDB"), QStringLiteral("CONTABILOV")},
        {QStringLiteral("127.0.0.1/3050:/srv/db/ContabilOV.fdb"), QStringLiteral("CONTABILOV")},
        {QStringLiteral("C:\\Orvane\\Dados\\folha2.fdb"), QStringLiteral("FOLHA")},
        // A removed word inside the base name goes as well.
        {QStringLiteral("/x/SisFDKGestao_FDB_20250101.zip"), QStringLiteral("SISGESTAO")},
        {QStringLiteral("/x/backup.fbk"), QStringLiteral("BACKUP")},
        {QStringLiteral("/x/copia.rar"), QStringLiteral("COPIA")},
        // One pass per word, in the order ZIP, RAR, FDB, FDK, FBK.
        {QStringLiteral("RAZIPR"), QStringLiteral("")},
        {QStringLiteral("FDFBKB.txt"), QStringLiteral("FDBTXT")},
        {QStringLiteral("FDFDBB"), QStringLiteral("FDB")},
        {QStringLiteral("/pasta.zip/Água-Fria.fdb"), QStringLiteral("GUAFRIA")},
        {QString(), QString()},
    };
    for (const auto& [caminho, chave] : casos) {
        EXPECT_EQ(ChaveArquivoBackup(caminho), chave) << caminho.toStdString();
    }
}

// Only A–Z and a–z survive. Accented letters, ß, digits, blanks and punctuation all go, and an
// empty input gives an empty result.
TEST(SomenteLetras, KeepsOnlyAsciiLetters) {
    const std::vector<std::pair<QString, QString>> casos = {
        {QStringLiteral("abc_DEF-123.zip"), QStringLiteral("abcDEFzip")},
        {QStringLiteral("Ação ÉÇ ñ ß"), QStringLiteral("Ao")},
        {QStringLiteral("0123456789 \t/\\:;[]`{}@"), QString()},
        {QStringLiteral("AZaz"), QStringLiteral("AZaz")},
        {QString(), QString()},
    };
    for (const auto& [texto, letras] : casos) {
        EXPECT_EQ(SomenteLetras(texto), letras) << texto.toStdString();
    }
}

// An invalid, null or blank value (text, bytes or a char of whitespace) gives the default. Any
// other value is converted to the default's type: for instance " 42 " becomes the int 42. A failed
// conversion falls back to the default, and an untyped default keeps the value unchanged.
TEST(ValorOuPadrao, NullAndBlankTextGiveTheDefaultOthersAreConverted) {
    struct Caso {
        const char* nome;
        QVariant valor;
        QVariant padrao;
        QVariant esperado;
    };
    const std::vector<Caso> casos = {
        {"size text", QStringLiteral("5368709120"), QStringLiteral("0"),
         QStringLiteral("5368709120")},
        {"empty size text", QString(), QStringLiteral("0"), QStringLiteral("0")},
        {"blank text", QStringLiteral(" \t "), QStringLiteral("0"), QStringLiteral("0")},
        {"blank bytes", QByteArray("  "), 7, 7},
        {"blank char", QVariant(QChar(u' ')), QStringLiteral("x"), QStringLiteral("x")},
        {"invalid", QVariant(), 3, 3},
        {"typed null", QVariant(QMetaType::fromType<int>()), 3, 3},
        {"text to int", QStringLiteral(" 42 "), 0, 42},
        {"int to text", 42, QStringLiteral("0"), QStringLiteral("42")},
        {"int64 to text", QVariant(qint64(5368709120)), QStringLiteral("0"),
         QStringLiteral("5368709120")},
        {"text to double", QStringLiteral("1.5"), 0.0, 1.5},
        {"not convertible", QStringLiteral("abc"), 9, 9},
        {"untyped default", QStringLiteral("abc"), QVariant(), QStringLiteral("abc")},
    };
    for (const Caso& c : casos) {
        const QVariant r = ValorOuPadrao(c.valor, c.padrao);
        // The type is compared as well as the value. This is how "int to text" must come back as a
        // QString "42", not as the int.
        EXPECT_EQ(r.metaType(), c.esperado.metaType()) << c.nome;
        EXPECT_EQ(r, c.esperado) << c.nome;
    }
}

// The queries are compared as exact text, so trailing and doubled spaces matter. Codes 1, 19 and
// 53 share one query, and so do 8 and 20. Any code missing from the table gives an empty string.
TEST(SqlVersaoBanco, ExactQueryForEveryCodeAndEmptyForOthers) {
    const QString infoCliente =
        QStringLiteral("Select script||'.'||VERSAO_BANCO_RELEASE versao from INFO_CLIENTE ");
    const QString gscript = QStringLiteral(
        "select trim(a.VERSAO_BANCO)||'.'||max(a.NUM_CORRECAO) versao from GINFO_CLIENTE i join "
        "GSCRIPT_BANCO a on (i.VERSAO = a.VERSAO_BANCO)  group by a.VERSAO_BANCO");
    const std::vector<std::pair<int, QString>> casos = {
        {1, infoCliente},
        {19, infoCliente},
        {53, infoCliente},
        {3, QStringLiteral("select a.VERSAO_BANCO||'.'||max(a.NUM_CORRECAO) versao from "
                           "GINFO_CLIENTE i   join  ARH_SCRIPT_BANCO a on (i.VERSAO_BD = "
                           "a.VERSAO_BANCO) group by a.VERSAO_BANCO")},
        {4, QStringLiteral(
                "Select trim(VERSAOBANCO)||'.'||VERSAO_BANCO_RELEASE versao from INFO_CLIENTE")},
        {5, QStringLiteral("Select script versao from INFO_CLIENTE ")},
        {6, QStringLiteral("Select script versao from INFOCLIENTE")},
        {7, QStringLiteral("Select script||'.'||NUM_CORRECAO versao from PARAMETROS ")},
        {8, gscript},
        {20, gscript},
        {36, QStringLiteral("Select trim(VERSAO_BANCO)||'.'||VERSAO_BANCO_CORRECAO versao from "
                            "CONFIGURACOES")},
        {0, QString()},
        {2, QString()},
        {9, QString()},
        {37, QString()},
        {-1, QString()},
    };
    for (const auto& [codigo, sql] : casos) {
        EXPECT_EQ(SqlVersaoBanco(codigo), sql) << codigo;
    }
}

// Sizes above 4 GiB, such as 5·2³⁰+7 = 5368709127, must come back whole as decimal text. An empty
// file gives "0", while a missing file or a folder gives an empty string.
TEST(TamanhoArquivo, FullSizeOfLargeSparseFilesAndEmptyForMissing) {
    const QString dir = test::scratchDir(QStringLiteral("tamanho"));
    struct Caso {
        const char* nome;
        qint64 tamanho; // -1: no file
        QString esperado;
    };
    const std::vector<Caso> casos = {
        {"3 GiB", 3LL << 30, QStringLiteral("3221225472")},
        {"over 4 GiB", (5LL << 30) + 7, QStringLiteral("5368709127")},
        {"empty", 0, QStringLiteral("0")},
        {"small", 123, QStringLiteral("123")},
        {"missing", -1, QString()},
    };
    for (const Caso& c : casos) {
        const QString caminho = dir + QLatin1Char('/') + QString::fromLatin1(c.nome);
        if (c.tamanho >= 0) {
            QFile f(caminho);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << c.nome;
            // resize extends the file without writing data, so the multi-gigabyte cases cost no
            // disk space.
            ASSERT_TRUE(f.resize(c.tamanho)) << c.nome; // sparse: no disk used
        }
        EXPECT_EQ(TamanhoArquivo(caminho), c.esperado) << c.nome;
        // Each file is removed before the next case runs, which leaves the folder empty for the
        // final folder check.
        QFile::remove(caminho);
    }
    EXPECT_EQ(TamanhoArquivo(dir), QString()) << "a folder";
}

} // namespace
