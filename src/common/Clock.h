#pragma once

// The agent's clock: every time of day that decides what the agent does (the schedule,
// the reference date of a run, the names and times a run writes, the report's time) is
// read here, so that a test can set it.

#include <QDateTime>
#include <QtGlobal>

namespace backupov {

class Relogio {
public:
    // The local date and time now.
    static QDateTime agora();
    // Milliseconds on a clock that never goes back (set or not, the wall clock may), for
    // "how long since": only differences between two readings mean anything.
    static qint64 marcaMs();
};

// For tests: while one lives, Relogio gives its time instead of the system's. It starts at
// `inicio` and moves only when told. Nested ones hide the outer one until they end. Reads
// from other threads are safe; creating and destroying are for one thread (the test's).
//
//     RelogioFixo relogio(QDateTime(QDate(2026, 3, 2), QTime(8, 30)));
//     ... Relogio::agora() is 2026-03-02 08:30:00 ...
//     relogio.avanca(1500); // 08:30:01.500, and marcaMs() 1500 further on
class RelogioFixo {
public:
    explicit RelogioFixo(const QDateTime& inicio = QDateTime::currentDateTime());
    ~RelogioFixo();
    RelogioFixo(const RelogioFixo&) = delete;
    RelogioFixo& operator=(const RelogioFixo&) = delete;

    // Sets the wall clock (as a clock set by hand: marcaMs does not follow).
    void define(const QDateTime& momento);
    // Lets `ms` milliseconds pass on both clocks.
    void avanca(qint64 ms);
    QDateTime agora() const;

private:
    friend class Relogio;

    QDateTime momento_;
    qint64 marcaMs_;
    RelogioFixo* anterior_;
};

} // namespace backupov
