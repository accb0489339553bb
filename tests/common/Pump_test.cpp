#include "common/Pump.h"

#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using backupov::runPumping;

TEST(Pump, TimersRunWhileTheWorkBlocksAndTheResultComesBack) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    const auto mainThread = std::this_thread::get_id();
    const int value = runPumping([&] {
        EXPECT_NE(std::this_thread::get_id(), mainThread);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_GE(ticks, 5);
}

TEST(Pump, ErrorsOfTheWorkReachTheCaller) {
    EXPECT_THROW(runPumping([]() -> int { throw std::runtime_error("falhou"); }),
                 std::runtime_error);
    bool ran = false;
    runPumping([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Pump, CallsNestedInEventHandlersFinishInnermostFirst) {
    std::vector<int> order;
    QTimer::singleShot(20, [&] { order.push_back(runPumping([] { return 1; })); });
    order.push_back(runPumping([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 2;
    }));
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
}

// Closing the agent (SIGTERM during a backup) tells the application to exit, which ends
// every running event loop: the wait must still last until the work is done. As in the
// agent, the wait runs inside the application's own loop.
TEST(Pump, AnApplicationExitDuringTheWaitStillWaitsForTheWork) {
    int r = 0;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [] { QCoreApplication::exit(0); });
        r = runPumping([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return 42;
        });
    });
    QCoreApplication::exec();
    EXPECT_EQ(r, 42);
}

// ---- The pumped pause ---------------------------------------------------------------------

using backupov::PauseOnExit;
using backupov::pausePumping;
using namespace std::chrono_literals;

TEST(PausePumping, TimersKeepFiringDuringThePauseThatLastsItsTime) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QElapsedTimer relogio;
    relogio.start();
    pausePumping(300ms);
    const qint64 ms = relogio.elapsed();
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 3000);
    EXPECT_GE(ticks, 5);
}

TEST(PausePumping, ANoTimePauseLetsTheWaitingEventsThrough) {
    bool entregue = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { entregue = true; }, Qt::QueuedConnection);
    pausePumping(0ms);
    EXPECT_TRUE(entregue);
}

// The application told to exit 20 ms into a 400 ms pause (as the agent's close does).
TEST(PausePumping, AnApplicationExitEndsThePauseOrNotAsTheCallerAsks) {
    const struct {
        PauseOnExit aoSair;
        qint64 minimoMs;
        qint64 maximoMs;
    } casos[] = {{PauseOnExit::Ends, 0, 250}, {PauseOnExit::Completes, 390, 3000}};
    for (const auto& c : casos) {
        qint64 ms = -1;
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(20, [] { QCoreApplication::exit(0); });
            QElapsedTimer relogio;
            relogio.start();
            pausePumping(400ms, c.aoSair);
            ms = relogio.elapsed();
        });
        QCoreApplication::exec();
        EXPECT_GE(ms, c.minimoMs) << static_cast<int>(c.aoSair);
        EXPECT_LE(ms, c.maximoMs) << static_cast<int>(c.aoSair);
    }
}

TEST(PausePumping, OffTheMainThreadItSleeps) {
    qint64 ms = -1;
    std::thread outra([&] {
        QElapsedTimer relogio;
        relogio.start();
        pausePumping(100ms);
        ms = relogio.elapsed();
    });
    outra.join();
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 3000);
}
