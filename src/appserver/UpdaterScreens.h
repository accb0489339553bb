#pragma once

// The screens of the database updater that the start-up handshake (TfrmGetFile) reaches.
// They are declared here, beside the handshake that calls them, not in updater/: the
// updater uses this client, so the client may not include anything of the updater's. On
// the desktop they are message boxes and the wizard's window (ui/UpdaterScreensUi.h);
// headless, lines in the program log and on standard error (ui/HeadlessUi.h).

#include <QString>

namespace backupov {

namespace db {
class FbConnection;
}

class TelasAtualizador {
public:
    enum class RespostaCongelada { Cancelou, ManteveCongelada, Ativou };

    virtual ~TelasAtualizador() = default;

    // Automatic updating is frozen: the operator may switch it on, keep it frozen or
    // cancel. Headless: keeps it frozen (the agent goes on without automatic updating).
    virtual RespostaCongelada telaAtualizacaoCongelada() = 0;
    // The server or this system's configuration is missing: shows the message and lets
    // the operator correct path.ini. Headless: the message goes to the program log.
    virtual void telaArquivoConexao(const QString& mensagem) = 0;
    // Another machine is updating the configuration database.
    virtual void telaAtualizandoEmOutraMaquina(const QString& maquina) = 0;
    // Runs the database updater wizard (updater/UpdaterEngine.h) on the configuration
    // database `banco` (closed or open); true when it completed an update. Headless: the
    // wizard's auto-press path with a view that writes to standard output.
    virtual bool assistenteAtualizacao(db::FbConnection& banco) = 0;
};

} // namespace backupov
