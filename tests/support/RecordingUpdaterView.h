#pragma once

// A view of the updater wizard for tests: it records the screens, the script list, the
// messages and the closes, and gives the error dialog's answer a test sets.

#include "updater/UpdaterEngine.h"

#include <QStringList>
#include <functional>
#include <vector>

namespace backupov::test {

class VisaoGravada : public VisaoAtualizador {
public:
    void mostra(const TelaAtualizador& t) override { telas.push_back(t); }
    int adicionaScript(const QString& nome) override {
        scripts << nome;
        concluidos << false;
        return static_cast<int>(scripts.size() - 1);
    }
    void marcaScript(int linha) override { concluidos[linha] = true; }
    void fecha() override { ++fechamentos; }
    void progresso(int p) override { posicao = p; }
    void tempoDecorrido(const QString& t) override { tempo = t; }
    void linhaDetalhes(const QString& l) override {
        detalhes << l;
        if (aoLinha) {
            aoLinha(l);
        }
    }
    void processaEventos() override {}
    bool telaErroAtualizacao(const QString& m) override {
        errosMostrados << m;
        return continuaNoErro;
    }
    void abreEditor(const QString& p) override { editores << p; }
    void mensagemSimples(const QString& m) override { mensagens << m; }
    void pedeEncerramento() override { ++encerramentos; }

    // The page shown last.
    QString pagina() const { return telas.empty() ? QString() : telas.back().nomePagina; }

    std::vector<TelaAtualizador> telas;
    QStringList scripts;
    QList<bool> concluidos;
    QStringList detalhes;
    QStringList mensagens;
    QStringList errosMostrados;
    QStringList editores;
    QString tempo;
    int posicao = -1;
    int fechamentos = 0;
    int encerramentos = 0;
    bool continuaNoErro = false;
    // Called with each script line as it is read.
    std::function<void(const QString&)> aoLinha;
};

} // namespace backupov::test
