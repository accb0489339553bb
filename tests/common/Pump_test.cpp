#include "common/Pump.h"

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
