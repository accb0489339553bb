#pragma once

#include "db/FirebirdClient.h"

#include <QString>

namespace backupov {

// What the start-up sequence needs of the application-server client (TfrmGetFile), in
// the order it uses it.
class ServidorAplicacao {
public:
    virtual ~ServidorAplicacao() = default;

    // The start-up handshake: logs this machine in, puts the configuration database's
    // location into the connection's parameters, runs updates, opens and registers the
    // connection. False: the agent must not run (the client has told the operator).
    virtual bool Inicializar(db::FbConnection& conexao) = 0;
    virtual bool LogarUsuario(const QString& usuario) = 0;
    // The repository folder on the application server; throws when it cannot be had
    // (the silent abort included).
    virtual QString CaminhoRepositorio() = 0;
    // Stops the client's background work (ping threads) before the process ends.
    virtual void encerra() {}
};

} // namespace backupov
