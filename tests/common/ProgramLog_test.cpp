#include "common/ProgramLog.h"
#include "support/TestEnv.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace backupov;

TEST(ProgramLog, LineHasTitleDateTimeAndTextInOneLine) {
    const QDateTime when(QDate(2026, 3, 7), QTime(8, 5, 9));
    const QLocale l = QLocale::system();
    EXPECT_EQ(ProgramLog::formatLine(QStringLiteral("Alerta de Erro!!"),
                                     QStringLiteral("falhou\r\nde novo"), when),
              QStringLiteral("Alerta de Erro!!-") + l.toString(when.date(), QLocale::ShortFormat) +
                  QLatin1Char('-') + l.toString(when.time(), QLocale::LongFormat) +
                  QStringLiteral("<<falhou de novo>>"));
}

TEST(ProgramLog, ConcurrentCallsNeverMixLines) {
    const QString dir = test::scratchDir(QStringLiteral("programlog"));
    ProgramLog::setFolder(dir);
    constexpr int threads = 8;
    constexpr int perThread = 200;
    const QString payload = QString(300, QLatin1Char('x'));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &payload] {
            for (int i = 0; i < perThread; ++i) {
                GravaLog(QStringLiteral("T%1").arg(t), QStringLiteral("%1-%2").arg(i).arg(payload));
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    QFile f(dir + QStringLiteral("/LOG_ViruvuRaz.txt"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    ASSERT_EQ(lines.size(), threads * perThread + 1); // last one is empty after the final break
    for (int i = 0; i < threads * perThread; ++i) {
        EXPECT_TRUE(lines[i].startsWith('T') && lines[i].endsWith(payload.toUtf8() + ">>"))
            << lines[i].constData();
    }
    ProgramLog::setFolder(QString());
}

namespace {

// Every line of the program log and its old files, oldest file first.
QStringList linhasDosLogs(const QString& dir) {
    QStringList out;
    const QString base = dir + QStringLiteral("/LOG_ViruvuRaz.txt");
    for (int n = ProgramLog::Antigos + 1; n >= 0; --n) {
        QFile f(n == 0 ? base : base + QLatin1Char('.') + QString::number(n));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray all = f.readAll();
        EXPECT_LE(all.size(), ProgramLog::TamanhoMaximo) << f.fileName().toStdString();
        EXPECT_TRUE(all.isEmpty() || all.endsWith('\n')) << f.fileName().toStdString();
        out += QString::fromUtf8(all).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return out;
}

} // namespace

// Processes sharing the folder write while the log is moved aside: every line lands whole,
// none is lost, and the files stay under the limit.
TEST(ProgramLog, RotatesAtItsLimitWithoutCuttingOrLosingLinesAcrossProcesses) {
    const QString dir = test::scratchDir(QStringLiteral("programlog-roda"));
    ProgramLog::setFolder(dir);
    constexpr int processos = 3;
    constexpr int porProcesso = 100;
    const QString carga = QString(50 * 1024, QLatin1Char('y')); // about 15 MiB in all
    std::vector<pid_t> filhos;
    for (int p = 0; p < processos; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < porProcesso; ++i) {
                GravaLog(QStringLiteral("P%1").arg(p), QStringLiteral("%1:%2").arg(i).arg(carga));
            }
            ::_exit(0);
        }
        filhos.push_back(pid);
    }
    for (pid_t pid : filhos) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/LOG_ViruvuRaz.txt.2")));
    const QStringList linhas = linhasDosLogs(dir);
    ASSERT_EQ(linhas.size(), processos * porProcesso);
    std::vector<int> proximo(processos, 0);
    for (const QString& l : linhas) {
        ASSERT_TRUE(l.endsWith(carga + QStringLiteral(">>"))) << l.left(80).toStdString();
        const int p = l.mid(1, 1).toInt();
        const int i = l.section(QStringLiteral("<<"), 1).section(QLatin1Char(':'), 0, 0).toInt();
        EXPECT_EQ(i, proximo[p]) << "process " << p; // in order, none missing
        proximo[p] = i + 1;
    }
    ProgramLog::setFolder(QString());
}

// Past the kept number the oldest file goes, and the newest lines are always there.
TEST(ProgramLog, KeepsOnlyTheNewestOldFiles) {
    const QString dir = test::scratchDir(QStringLiteral("programlog-limite"));
    ProgramLog::setFolder(dir);
    const QString carga = QString(512 * 1024, QLatin1Char('z'));
    const int total = 10 * (ProgramLog::Antigos + 2); // about 10 lines a file
    for (int i = 0; i < total; ++i) {
        GravaLog(QStringLiteral("T"), QStringLiteral("%1:%2").arg(i).arg(carga));
    }
    const QString base = dir + QStringLiteral("/LOG_ViruvuRaz.txt");
    EXPECT_TRUE(QFile::exists(base + QLatin1Char('.') + QString::number(ProgramLog::Antigos)));
    EXPECT_FALSE(QFile::exists(base + QLatin1Char('.') + QString::number(ProgramLog::Antigos + 1)));
    const QStringList linhas = linhasDosLogs(dir);
    ASSERT_FALSE(linhas.isEmpty());
    EXPECT_LT(linhas.size(), total);
    EXPECT_TRUE(linhas.last().contains(QStringLiteral("<<%1:").arg(total - 1)));
    qint64 soma = 0;
    for (int n = 0; n <= ProgramLog::Antigos; ++n) {
        soma += QFileInfo(n == 0 ? base : base + QLatin1Char('.') + QString::number(n)).size();
    }
    EXPECT_LE(soma, (ProgramLog::Antigos + 1) * ProgramLog::TamanhoMaximo);
    ProgramLog::setFolder(QString());
}

TEST(ProgramLog, RodaArquivoMovesEachFileOneNumberUpAndDropsTheOldest) {
    const QString dir = test::scratchDir(QStringLiteral("roda"));
    const QString f = dir + QStringLiteral("/log_X.txt");
    const auto escreve = [](const QString& p, const char* t) {
        QFile a(p);
        ASSERT_TRUE(a.open(QIODevice::WriteOnly));
        a.write(t);
    };
    const auto le = [](const QString& p) {
        QFile a(p);
        return a.open(QIODevice::ReadOnly) ? QString::fromUtf8(a.readAll()) : QStringLiteral("-");
    };
    EXPECT_TRUE(RodaArquivo(f, 2)); // nothing there yet: nothing happens
    EXPECT_FALSE(QFile::exists(f + QStringLiteral(".1")));
    escreve(f, "c");
    escreve(f + QStringLiteral(".1"), "b");
    escreve(f + QStringLiteral(".2"), "a");
    EXPECT_TRUE(RodaArquivo(f, 2));
    EXPECT_FALSE(QFile::exists(f));
    EXPECT_EQ(le(f + QStringLiteral(".1")), QStringLiteral("c"));
    EXPECT_EQ(le(f + QStringLiteral(".2")), QStringLiteral("b"));
    EXPECT_FALSE(QFile::exists(f + QStringLiteral(".3")));
}
