// The central connection's one-user-at-a-time rule, without a server: a second use is
// refused without waiting and leaves the first alone, and work left for the end of a use
// runs then, in order, each piece with the connection to itself.

#include "backup/CentralConnection.h"
#include "common/ProgramLog.h"
#include "support/TestEnv.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace backupov;
namespace t = backupov::test;

TEST(ConexaoCentral, ASecondUseIsRefusedAndLeavesTheFirstOneAlone) {
    ConexaoCentral central;
    {
        UsoCentral primeiro(central);
        ASSERT_TRUE(primeiro);
        {
            UsoCentral segundo(central);
            EXPECT_FALSE(segundo);
            EXPECT_THROW(segundo.conexao(), std::logic_error);
        }
        // The refused use's end did not free it.
        EXPECT_TRUE(central.emUso());
        EXPECT_NO_THROW(primeiro.conexao());
    }
    EXPECT_FALSE(central.emUso());
    UsoCentral depois(central);
    EXPECT_TRUE(depois);
}

TEST(ConexaoCentral, WorkLeftForTheEndOfAUseRunsThenInOrderWithTheConnectionToItself) {
    const QString pasta = t::scratchDir(QStringLiteral("conexao-central"));
    ProgramLog::setFolder(pasta);
    ConexaoCentral central;
    QStringList feito;
    const auto trabalho = [&](const char* nome) {
        return [&, nome] {
            UsoCentral uso(central);
            feito << QString::fromLatin1(nome) +
                         (uso ? QStringLiteral(":livre") : QStringLiteral(":em uso"));
        };
    };
    // Free: at once.
    central.quandoLivre(trabalho("agora"));
    EXPECT_EQ(feito, QStringList{QStringLiteral("agora:livre")});
    feito.clear();
    {
        UsoCentral uso(central);
        central.quandoLivre(trabalho("a"));
        central.quandoLivre([] { throw std::runtime_error("caixa de saída quebrada"); });
        central.quandoLivre(trabalho("b"));
        EXPECT_TRUE(feito.isEmpty());
    }
    ProgramLog::setFolder(QString());
    EXPECT_EQ(feito, (QStringList{QStringLiteral("a:livre"), QStringLiteral("b:livre")}));
    EXPECT_TRUE(t::readFile(pasta + QLatin1Char('/') + QString::fromLatin1(ProgramLog::FileName))
                    .contains(QStringLiteral("caixa de saída quebrada")));
    EXPECT_FALSE(central.emUso());
}
