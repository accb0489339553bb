#pragma once

#include "updater/UpdaterDisplay.h"

#include <QString>
#include <optional>

namespace backupov {

// The updater's display without a desktop: progress and elapsed time go to standard
// output at most once a second, the details memo nowhere (the script is the operator's
// own file), the error dialog answers "&Fechar" (stop), and nothing opens a viewer.
class ExibicaoSemJanela : public ExibicaoAtualizador {
public:
    void progresso(int posicao) override;
    void tempoDecorrido(const QString& texto) override;
    void linhaDetalhes(const QString& linha) override;
    void processaEventos() override;
    bool telaErroAtualizacao(const QString& memoText) override;
    void abreEditor(const QString& path) override;
    void mensagemSimples(const QString& texto) override;
    void pedeEncerramento() override;

    bool encerramentoPedido() const { return encerramentoPedido_; }

private:
    void escreve(bool forca);

    int posicao_ = -1;
    QString tempo_;
    // When the last line was written (Relogio::marcaMs).
    std::optional<qint64> ultimaLinhaMs_;
    bool encerramentoPedido_ = false;
};

} // namespace backupov
