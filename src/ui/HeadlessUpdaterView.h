#pragma once

#include "ui/HeadlessUpdaterDisplay.h"
#include "updater/UpdaterEngine.h"

#include <QString>
#include <QStringList>

namespace backupov {

// The updater wizard without a desktop: the engine runs its auto-press path; what the
// pages would show goes to standard output (the scripts as they start and end, the
// progress at most once a second) and, for the pages that end a run without an update
// (another machine updating, a missing script), to the program log and standard error.
class VisaoSemJanela : public VisaoAtualizador {
public:
    void mostra(const TelaAtualizador& tela) override;
    int adicionaScript(const QString& nome) override;
    void marcaScript(int linha) override;
    void fecha() override {}

    void progresso(int posicao) override { exibicao_.progresso(posicao); }
    void tempoDecorrido(const QString& texto) override { exibicao_.tempoDecorrido(texto); }
    void linhaDetalhes(const QString& linha) override { exibicao_.linhaDetalhes(linha); }
    void processaEventos() override { exibicao_.processaEventos(); }
    bool telaErroAtualizacao(const QString& memoText) override {
        return exibicao_.telaErroAtualizacao(memoText);
    }
    void abreEditor(const QString& path) override { exibicao_.abreEditor(path); }
    void mensagemSimples(const QString& texto) override { exibicao_.mensagemSimples(texto); }
    void pedeEncerramento() override { exibicao_.pedeEncerramento(); }

    // The scripts met so far, in order, and which of them are done.
    const QStringList& scripts() const { return scripts_; }
    const QList<bool>& concluidos() const { return concluidos_; }

private:
    ExibicaoSemJanela exibicao_;
    PaginaAtualizador pagina_ = PaginaAtualizador::Geral;
    bool mostrou_ = false;
    QStringList scripts_;
    QList<bool> concluidos_;
};

} // namespace backupov
