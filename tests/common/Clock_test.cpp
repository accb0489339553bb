// The agent's clock: a fixed clock is what every reader sees while it lives (other threads
// included), it moves only when told, and the system's clock is back once it ends.

#include "common/Clock.h"

#include <QDateTime>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace backupov;

namespace {

const QDateTime Inicio(QDate(2026, 3, 2), QTime(23, 59, 59, 500));

} // namespace

TEST(Relogio, AFixedClockStandsStillMovesWhenToldAndEndsWithItsScope) {
    {
        RelogioFixo relogio(Inicio);
        const qint64 marca = Relogio::marcaMs();
        EXPECT_EQ(Relogio::agora(), Inicio);
        EXPECT_EQ(Relogio::agora(), Inicio) << "a fixed clock moved by itself";
        relogio.avanca(1500);
        EXPECT_EQ(Relogio::agora(), QDateTime(QDate(2026, 3, 3), QTime(0, 0, 1)));
        EXPECT_EQ(Relogio::marcaMs() - marca, 1500);
        // Set back by hand: the wall clock goes back, the interval clock does not.
        relogio.define(Inicio.addDays(-1));
        EXPECT_EQ(Relogio::agora(), Inicio.addDays(-1));
        EXPECT_EQ(Relogio::marcaMs() - marca, 1500);
    }
    const QDateTime antes = QDateTime::currentDateTime();
    const QDateTime lido = Relogio::agora();
    EXPECT_LE(antes, lido);
    EXPECT_LE(lido, QDateTime::currentDateTime());
}

TEST(Relogio, ANestedFixedClockHidesTheOuterOneUntilItEnds) {
    RelogioFixo fora(Inicio);
    {
        RelogioFixo dentro(Inicio.addYears(1));
        EXPECT_EQ(Relogio::agora(), Inicio.addYears(1));
    }
    EXPECT_EQ(Relogio::agora(), Inicio);
}

TEST(Relogio, OtherThreadsReadTheFixedClock) {
    RelogioFixo relogio(Inicio);
    std::atomic<bool> para{false};
    std::atomic<int> foraDoLugar{0};
    std::thread leitor([&] {
        while (!para) {
            const QDateTime t = Relogio::agora();
            if (t < Inicio || t > Inicio.addSecs(1000)) {
                ++foraDoLugar;
            }
        }
    });
    for (int i = 0; i < 1000; ++i) {
        relogio.avanca(1000);
    }
    para = true;
    leitor.join();
    EXPECT_EQ(foraDoLugar, 0);
    EXPECT_EQ(Relogio::agora(), Inicio.addSecs(1000));
}
