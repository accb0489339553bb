#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace backupov {

// Runs a blocking piece of work (network, database, child process, large file I/O) on a
// worker thread while the calling thread keeps processing its events, so timers and
// commands stay alive during the wait. Returns the work's result, or rethrows what it
// threw. On a thread without an event loop (no QCoreApplication, or not its thread) the
// work simply runs in place.
//
// The work must not touch objects owned by the calling thread; hand such results back
// through the return value.
// The threads that run pumped work. Threads are kept for a while and reused, so a short
// call does not pay for a new thread; the pool is large enough for pumped calls nested
// inside event handlers that run while an outer call waits.
QThreadPool& pumpThreadPool();

template <class F> auto runPumping(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        return work();
    }

    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    QEventLoop loop;
    // The worker's last touches of the caller's state are the quit it posts and the
    // promise it fulfils; the caller returns only after both.
    // Shared with the worker, so the promise outlives its own set_value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    pumpThreadPool().start([&, done] {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        done->set_value();
    });
    // The loop also ends when the application is told to exit (QCoreApplication::exit
    // ends every running loop, and no new one runs after it): the work may still run
    // then, so the wait goes on without processing events.
    loop.exec();
    finished.wait();
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<R>) {
        return std::move(*result);
    }
}

// What a pumped pause does when the application is told to exit while it waits.
enum class PauseOnExit {
    // It ends there: the pause only paces the work (a settle time, a moment for the
    // operator to read), and the closing need not wait for it.
    Ends,
    // The rest of the time still passes, without events: something outside needs it (a
    // service given time to stop before it is started again).
    Completes,
};

// Waits `tempo` while the calling thread keeps processing its events (timers, commands,
// windows), as runPumping does while its work runs. A time of zero or less lets the
// waiting events through once. On a thread without an event loop (no QCoreApplication,
// or not its thread) it simply sleeps.
void pausePumping(std::chrono::milliseconds tempo, PauseOnExit onExit = PauseOnExit::Ends);

} // namespace backupov
