#pragma once

// The agent's stop, asked by the system (SIGTERM, SIGINT) at any moment: a flag that long
// work looks at between its steps, and the actions that wake work blocked in a wait
// (a transfer, a child process) so that it sees the flag within seconds.

#include <functional>
#include <stdexcept>

namespace backupov {

// True once a stop was asked; it stays asked until the process ends.
bool paradaPedida();

// The signal that asked it (0 when none did).
int sinalDaParada();

// Asks the stop: sets the flag, then runs every registered action. Thread-safe; called by
// the thread that receives the signals (never from a signal handler).
void pedeParada(int sinal);

// The stop's error: the work under way was abandoned because the agent is closing.
class ParadaSolicitada : public std::runtime_error {
public:
    ParadaSolicitada();
};

// Throws ParadaSolicitada when a stop was asked.
void verificaParada();

// While it lives, `acao` runs (on the thread that asks the stop) when a stop is asked, and
// at once when one was asked before. It must be thread-safe and quick: it only wakes or
// cancels the work (a socket shut down, a cancel flag, a child process killed).
class AoPedirParada {
public:
    explicit AoPedirParada(std::function<void()> acao);
    ~AoPedirParada();
    AoPedirParada(const AoPedirParada&) = delete;
    AoPedirParada& operator=(const AoPedirParada&) = delete;

private:
    int id_;
};

} // namespace backupov
