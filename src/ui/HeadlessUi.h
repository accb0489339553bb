#pragma once

#include "appserver/UpdaterScreens.h"
#include "common/Notices.h"
#include "common/RunProgress.h"
#include "common/TrayFace.h"
#include "updater/UpdaterEngine.h"

#include <QString>
#include <optional>

namespace backupov {

// The operator interface of an agent without a desktop, every role of it: what would be
// shown goes to the program log and to standard error (a run's log and upload counter to
// standard output); every question gets the safe answer.
class HeadlessUi : public Avisos,
                   public FaceBandeja,
                   public AndamentoExecucao,
                   public TelasAtualizador {
public:
    void balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) override;
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override;
    bool confirma(const QString& titulo, const QString& texto) override;
    std::optional<QString> pedeSenha(const QString& titulo, const QString& pergunta) override;
    void dicaBandeja(const QString& texto) override;
    void itensSistemas(const std::vector<ItemMenuSistema>& itens) override;
    RespostaCongelada telaAtualizacaoCongelada() override;
    void telaArquivoConexao(const QString& mensagem) override;
    void telaAtualizandoEmOutraMaquina(const QString& maquina) override;
    // The wizard's auto-press path, guarded (updater/UpdateGuard.h): the safety copy and the
    // marker before the list, the database put back from the copy when the update does not
    // complete.
    bool assistenteAtualizacao(db::FbConnection& banco) override;
    // The last guarded update did not complete and left the database as it was, or was
    // not applied at all: the agent goes on with it.
    bool segueSemAtualizacao() override { return segueSemAtualizacao_; }
    // The run log goes to standard output as it comes, the window's caption too.
    void andamentoTitulo(const QString& titulo) override;
    void andamentoLinha(const QString& linha) override;
    void envioInicia() override;
    void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) override;

    const QString& dica() const { return dica_; }

    // What the updater wizard runs with (client, downloads, settings). Unset: the wizard
    // is refused (logged), as an agent without a server would.
    void setAtualizador(const ContextoAtualizador& contexto) { atualizador_ = contexto; }
    // Wizards run so far.
    int assistentesExecutados() const { return assistentesExecutados_; }

    // Command-line use: the release password is read from the terminal (without echo), or
    // from the first line of standard input when that is not a terminal.
    void setSenhaDoTerminal(bool ligado) { senhaDoTerminal_ = ligado; }

private:
    QString dica_;
    bool senhaDoTerminal_ = false;
    qint64 ultimoProgressoMs_ = 0;
    std::optional<ContextoAtualizador> atualizador_;
    int assistentesExecutados_ = 0;
    bool segueSemAtualizacao_ = false;
};

} // namespace backupov
