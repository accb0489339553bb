#include "common/Pump.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace backupov {

QThreadPool& pumpThreadPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(60 * 1000);
        return p;
    }();
    return *pool;
}

void pausePumping(std::chrono::milliseconds tempo, PauseOnExit onExit) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        if (tempo.count() > 0) {
            QThread::msleep(static_cast<unsigned long>(tempo.count()));
        }
        return;
    }
    if (tempo.count() <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    const QDeadlineTimer prazo(tempo);
    {
        QEventLoop loop;
        QTimer::singleShot(tempo, &loop, &QEventLoop::quit);
        // Also ends when the application is told to exit (QCoreApplication::exit ends every
        // running loop, and no new one runs after it).
        loop.exec();
    }
    if (onExit == PauseOnExit::Completes && !prazo.hasExpired()) {
        QThread::msleep(static_cast<unsigned long>(prazo.remainingTime()));
    }
}

} // namespace backupov
