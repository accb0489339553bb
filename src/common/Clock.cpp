/*
 * Hands out the agent's time, either the system's or that of the innermost live RelogioFixo; fixed
 * clocks form a stack linked through anterior_, pushed by the constructor and popped by the
 * destructor under one mutex, so they must end in reverse order of creation.
 */
#include "common/Clock.h"

#include <QElapsedTimer>
#include <mutex>

namespace backupov {

namespace {

// The fixed clock in force (the innermost RelogioFixo), and the lock that guards it and
// its values against reads from other threads.
std::mutex trava;
RelogioFixo* fixo = nullptr;

// The timer starts on the first call, and its static initialization is thread-safe, so readings
// count from that first call.
qint64 marcaSistema() {
    static const QElapsedTimer inicio = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return inicio.elapsed();
}

} // namespace

QDateTime Relogio::agora() {
    {
        const std::lock_guard<std::mutex> l(trava);
        if (fixo != nullptr) {
            return fixo->momento_;
        }
    }
    return QDateTime::currentDateTime();
}

qint64 Relogio::marcaMs() {
    {
        const std::lock_guard<std::mutex> l(trava);
        if (fixo != nullptr) {
            return fixo->marcaMs_;
        }
    }
    return marcaSistema();
}

// Starts marcaMs_ at the current monotonic reading, so readings carry on from real time rather
// than from zero.
RelogioFixo::RelogioFixo(const QDateTime& inicio) : momento_(inicio), marcaMs_(marcaSistema()) {
    const std::lock_guard<std::mutex> l(trava);
    anterior_ = fixo;
    fixo = this;
}

RelogioFixo::~RelogioFixo() {
    const std::lock_guard<std::mutex> l(trava);
    // Puts back whichever clock was in force when this one was created.
    fixo = anterior_;
}

void RelogioFixo::define(const QDateTime& momento) {
    const std::lock_guard<std::mutex> l(trava);
    momento_ = momento;
}

void RelogioFixo::avanca(qint64 ms) {
    const std::lock_guard<std::mutex> l(trava);
    momento_ = momento_.addMSecs(ms);
    marcaMs_ += ms;
}

QDateTime RelogioFixo::agora() const {
    const std::lock_guard<std::mutex> l(trava);
    return momento_;
}

} // namespace backupov
