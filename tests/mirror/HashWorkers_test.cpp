// The hashing workers' read of one file: any regular file in pieces, whatever its size, and
// never a wait on anything else (a FIFO, a dangling link, a file gone).

#include "mirror/HashWorkers.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

TEST(WorkerMd5, StreamsAnyRegularFileAndNeverBlocksOnOthers) {
    const QString dir = t::scratchDir(QStringLiteral("md5"));
    // 40 MiB with a varying pattern: read in pieces, the same digits as a whole-file hash.
    QByteArray bloco(1 << 20, Qt::Uninitialized);
    QCryptographicHash inteiro(QCryptographicHash::Md5);
    {
        QFile f(dir + QStringLiteral("/grande.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < 40; ++i) {
            for (int j = 0; j < bloco.size(); ++j) {
                bloco[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            }
            f.write(bloco);
            inteiro.addData(bloco);
        }
    }
    t::writeFile(dir + QStringLiteral("/vazio"), QByteArray());
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(dir + QStringLiteral("/nada"), dir + QStringLiteral("/quebrado")));

    struct Caso {
        QString nome;
        TWorkerThread::Leitura leitura;
        QString md5;
    };
    const std::vector<Caso> casos{
        {QStringLiteral("grande.bin"), TWorkerThread::Leitura::Ok,
         QString::fromLatin1(inteiro.result().toHex().toUpper())},
        {QStringLiteral("vazio"), TWorkerThread::Leitura::Ok,
         QStringLiteral("D41D8CD98F00B204E9800998ECF8427E")},
        {QStringLiteral("fifo"), TWorkerThread::Leitura::Ilegivel, QString()},
        {QStringLiteral("quebrado"), TWorkerThread::Leitura::Ilegivel, QString()},
        {QStringLiteral("sumiu"), TWorkerThread::Leitura::Sumiu, QString()},
        {QStringLiteral("vazio/dentro"), TWorkerThread::Leitura::Sumiu, QString()},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome.toStdString());
        QString md5 = QStringLiteral("x");
        EXPECT_EQ(TWorkerThread::CalculaMd5(dir + QLatin1Char('/') + c.nome, md5), c.leitura);
        EXPECT_EQ(md5, c.md5);
    }
    QString md5;
    EXPECT_EQ(
        TWorkerThread::CalculaMd5(dir + QStringLiteral("/grande.bin"), md5, [] { return true; }),
        TWorkerThread::Leitura::Interrompida);
}
