#pragma once

#include "appserver/AppServerClient.h"

#include <memory>

namespace backupov::test {

// The application-server client of a test, talking to the simulator at `servidor` as the
// machine `host`, identified and with automatic updating on, as the agent is after its
// start-up handshake. Its messages go to `avisos`, the updater's screens to `telas`.
inline std::unique_ptr<TfrmGetFile>
clienteDoSimulador(AgentSettings& settings, Avisos& avisos, TelasAtualizador& telas,
                   QString& pathServidor, const PathIni& servidor, const IdentidadeHost& host) {
    auto cliente = std::make_unique<TfrmGetFile>(
        settings, avisos, telas, [host] { return host; }, pathServidor);
    cliente->setServidor(servidor);
    cliente->montaIdentificador();
    cliente->setAtualizacaoAutomatica(true);
    return cliente;
}

} // namespace backupov::test
