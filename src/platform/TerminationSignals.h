#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>

class QProcess;

namespace backupov::platform {

// SIGTERM and SIGINT taken from the first instruction: called first thing in main, before
// any thread exists, it blocks both signals in every thread the process will have (so no
// handler of a library, the Firebird client's among them, ever runs for them) and starts
// the thread that waits for them. Each one received asks the stop (common/StopRequest.h).
// Once only; later calls do nothing.
// A second signal ends the process at once; a stop that work under way does not see
// within PrazoParada ends it then (exit code 128 + the signal), with a line on standard
// error.
void capturaSinaisTermino();
inline constexpr std::chrono::seconds PrazoParada{60};

// For a child process: the two signals as a new program expects them (unblocked). Every
// QProcess the agent starts goes through it.
void preparaProcessoFilho(QProcess& processo);

// The same, for a child process modifier of its own (async-signal-safe).
void desbloqueiaSinaisTermino();

// Turns a stop asked by SIGTERM or SIGINT into a Qt signal on the main thread, so the
// agent can close in order instead of dying mid-way; a stop asked before it was made is
// told once the event loop runs. Only one instance may exist. Without
// capturaSinaisTermino (tests), it takes the signals itself while it lives.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    // Emitted on the main thread with the signal number, once.
    void received(int signalNumber);

private:
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
    bool avisado_ = false;
};

} // namespace backupov::platform
