#include "common/TransferSchedule.h"

#include <gtest/gtest.h>

using namespace backupov;
using std::chrono::seconds;

TEST(JanelaEnvio, TheHoursInsideAndTheWaitUntilItOpens) {
    struct Caso {
        const char* janela;
        const char* hora;
        bool dentro;
        qint64 ateAbrir; // seconds
    };
    const Caso casos[] = {
        {"", "03:00", true, 0},
        {"08:00-08:00", "03:00", true, 0},
        {"01:00-05:00", "01:00", true, 0},
        {"01:00-05:00", "04:59", true, 0},
        {"01:00-05:00", "05:00", false, 20 * 3600},
        {"01:00-05:00", "00:30", false, 1800},
        {"22:00-06:00", "23:15", true, 0},
        {"22:00-06:00", "05:59", true, 0},
        {"22:00-06:00", "06:00", false, 16 * 3600},
        {"22:00-06:00", "12:00", false, 10 * 3600},
    };
    for (const Caso& c : casos) {
        const std::optional<JanelaEnvio> j = LeJanelaEnvio(QString::fromLatin1(c.janela));
        ASSERT_TRUE(j) << c.janela;
        const QTime hora = QTime::fromString(QString::fromLatin1(c.hora), QStringLiteral("HH:mm"));
        EXPECT_EQ(j->contem(hora), c.dentro) << c.janela << " " << c.hora;
        EXPECT_EQ(j->ateAbrir(hora).count(), c.ateAbrir) << c.janela << " " << c.hora;
    }
    for (const char* ruim : {"22-06", "22:00", "22:00-", "7:60-08:00", "08:00-24:00", "a-b"}) {
        EXPECT_FALSE(LeJanelaEnvio(QString::fromLatin1(ruim))) << ruim;
    }
}

TEST(EsperasReenvio, EachFailureWaitsItsRankAndTheLastRepeatsSpreadWithinTheSetting) {
    const auto esperas = LeEsperas(QStringLiteral("5min,15min,1h"));
    ASSERT_TRUE(esperas);
    std::mt19937 sorte(7);
    EXPECT_EQ(EsperaAntesDaTentativa(*esperas, 1, 0, sorte), seconds(300));
    EXPECT_EQ(EsperaAntesDaTentativa(*esperas, 2, 0, sorte), seconds(900));
    EXPECT_EQ(EsperaAntesDaTentativa(*esperas, 3, 0, sorte), seconds(3600));
    EXPECT_EQ(EsperaAntesDaTentativa(*esperas, 40, 0, sorte), seconds(3600));
    // Spread: within the percentage, and not all alike (sites do not come back together).
    qint64 menor = 1'000'000;
    qint64 maior = 0;
    for (int i = 0; i < 200; ++i) {
        const qint64 s = EsperaAntesDaTentativa(*esperas, 1, 20, sorte).count();
        menor = std::min(menor, s);
        maior = std::max(maior, s);
    }
    EXPECT_GE(menor, 240);
    EXPECT_LE(maior, 360);
    EXPECT_GT(maior - menor, 60);
    for (const char* ruim : {"", "5", "5m", "0s", "5min,,1h", "-5s"}) {
        EXPECT_FALSE(LeEsperas(QString::fromLatin1(ruim))) << ruim;
    }
}
