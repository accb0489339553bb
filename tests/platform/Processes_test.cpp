#include "common/ProgramLog.h"
#include "platform/Processes.h"
#include "support/SleepingProcess.h"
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
using backupov::test::ProcessoTeste;

namespace {
TEST(EncerrarProcesso, MatchesByFileNameOrFullPathIgnoringAsciiCase) {
    const QString dir = test::scratchDir(QStringLiteral("encerrar"));
    const QString nome = QStringLiteral("VigiaTeste%1.exe").arg(QCoreApplication::applicationPid());
    const QString caminho = dir + QLatin1Char('/') + nome;
    struct Caso {
        const char* descricao;
        QString argumento;
        bool encerra;
    };
    const std::vector<Caso> casos = {
        {"name, other case", nome.toLower(), true},
        {"name, same case", nome, true},
        {"full path, other case", caminho.toUpper(), true},
        {"full path with ./", dir + QStringLiteral("/./") + nome, true},
        {"name without extension", nome.left(nome.size() - 4), false},
        {"name prefix", nome.left(5), false},
        {"other folder", QStringLiteral("/usr/bin/") + nome, false},
        {"empty", QString(), false},
    };
    for (const Caso& c : casos) {
        ProcessoTeste processo(caminho);
        EXPECT_EQ(EncerrarProcesso(c.argumento), c.encerra) << c.descricao;
        if (c.encerra) {
            EXPECT_TRUE(processo.terminou()) << c.descricao;
        } else {
            EXPECT_TRUE(processo.rodando()) << c.descricao;
        }
    }
    // Nothing of that name left.
    EXPECT_FALSE(EncerrarProcesso(nome));
}

} // namespace
