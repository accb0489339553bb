#pragma once

// The restart of the maker's local application server (a systemd unit on Linux): stop,
// start and the echo check, as the midnight schedule and the tray command run it.

#include "platform/ServiceControl.h"

#include <QString>
#include <chrono>
#include <functional>

namespace backupov {

struct AgentSettings;

// Stop or start a service on this machine and wait for it (ServiceControl::aguarda). The
// machine must be this computer (its name, ASCII case ignored) or empty; another gives
// false. True when the last state read is stopped (or running). Run pumped.
bool PararServico(const platform::ServiceControl& controle, const QString& maquina,
                  const QString& servico);
bool IniciarServico(const platform::ServiceControl& controle, const QString& maquina,
                    const QString& servico);

// What the restart needs: [Servico] Nome, Executavel and Controle, and the waits.
struct ServicoClienteServidor {
    QString nome;
    QString executavel;
    platform::ServiceControl::Opcoes controle;
    std::chrono::milliseconds pausa{2000}; // each of the two sleeps of an attempt

    static ServicoClienteServidor de(const AgentSettings& settings);
};

// At most three attempts of stop, start and an echo check through `echo` (the
// application server's EchoString), each step logged with GravaLog; done when the echo
// answers exactly "Started".
void ReiniciarServicoClienteServidor(const ServicoClienteServidor& servico,
                                     const std::function<QString(QString)>& echo);

} // namespace backupov
