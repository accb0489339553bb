#pragma once

// The agent's start: the headless agent and the tray agent, and the choice between them.

#include "common/Settings.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace backupov {

struct Montagem;

// The agent from the command line (no command): in the desktop's notification area when
// there is a display to reach and `headless` was not asked, else headless, one program-log
// line saying why. `liberaAplicacao` ends the application object the command line made,
// before the tray agent makes its own. `argumentos` are the positional arguments ("RESET").
int executaModoAgente(const AgentSettings& settings, const QStringList& argumentos, bool headless,
                      int& argc, char** argv, const std::function<void()>& liberaAplicacao);

// Runs the agent (start-up sequence, then the event loop until it is closed) with the
// headless operator interface. Returns the process exit code: 0 after an orderly close,
// 1 when the start ended.
int executaAgente(const AgentSettings& settings, const QStringList& argumentos);

// What both faces do once they are wired: the start-up, then the event loop until the
// agent ends, with SIGTERM and SIGINT closing in order. `face` names it in the program log.
// The process exit code as for executaAgente.
int iniciaERoda(Montagem& m, const QString& face);

#ifdef BACKUPOV_WITH_TRAY
// How long the start waits for the desktop's notification area to appear.
inline constexpr int EsperaAreaNotificacaoMs = 5000;

// The agent in the desktop's notification area: builds its own QApplication (no other
// application object may exist), waits a moment for the tray host, and runs the agent
// with the tray face; without a tray host it runs the headless agent. One program-log line
// says which and why.
int executaAgenteBandeja(const AgentSettings& settings, const QStringList& argumentos, int& argc,
                         char** argv);
#endif

} // namespace backupov
