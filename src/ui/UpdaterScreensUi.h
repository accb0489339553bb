#pragma once

// The database updater's screens that the start-up handshake reaches, on the desktop: the
// frozen-update question as a message box of its own, the connection-file and "being
// updated elsewhere" messages through the agent's message boxes (the tray's), and the
// updater wizard's window (UpdaterWizard.h), run modal on the configuration database.

#include "appserver/UpdaterScreens.h"
#include "common/Notices.h"
#include "updater/UpdaterEngine.h"

#include <optional>

namespace backupov::janelas {

class TelasAtualizadorEmJanela : public TelasAtualizador {
public:
    // `avisos`: where the messages go; it must outlive this object.
    explicit TelasAtualizadorEmJanela(Avisos& avisos) : avisos_(avisos) {}

    // What the updater wizard runs with (client, downloads, settings). Unset: the wizard
    // is refused with an error message.
    void setAtualizador(const ContextoAtualizador& contexto) { atualizador_ = contexto; }

    RespostaCongelada telaAtualizacaoCongelada() override;
    void telaArquivoConexao(const QString& mensagem) override;
    void telaAtualizandoEmOutraMaquina(const QString& maquina) override;
    bool assistenteAtualizacao(db::FbConnection& banco) override;

private:
    Avisos& avisos_;
    std::optional<ContextoAtualizador> atualizador_;
};

} // namespace backupov::janelas
