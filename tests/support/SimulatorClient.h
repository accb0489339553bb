#pragma once

#include "appserver/AppServerClient.h"

#include <memory>

namespace backupov::test {

// The application-server client of a test, talking to the simulator at `servidor` as the
// machine `host`, identified and with automatic updating on, as the agent is after its
// start-up handshake.
inline std::unique_ptr<TfrmGetFile> clienteDoSimulador(AgentSettings& settings, OperatorUi& ui,
                                                       QString& pathServidor,
                                                       const PathIni& servidor,
                                                       const IdentidadeHost& host) {
    auto cliente = std::make_unique<TfrmGetFile>(
        settings, ui, [host] { return host; }, pathServidor);
    cliente->setServidor(servidor);
    cliente->montaIdentificador();
    cliente->setAtualizacaoAutomatica(true);
    return cliente;
}

} // namespace backupov::test
