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
    // After a wizard that did not complete an update: true when the start goes on with the
    // configuration database as it is, so the site keeps its backups. Headless the update
    // was put back from its safety copy or never applied (the copy could not be taken); one
    // whose put back failed is put back by a later start or check before any other update
    // is applied (updater/UpdateGuard.h). On the desktop the operator has seen the wizard:
    // false, the start ends.
    virtual bool segueSemAtualizacao() { return false; }
};

} // namespace backupov
