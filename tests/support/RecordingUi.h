/*
 * Test double for the operator interface: one object serves as notices, tray, progress view and
 * updater screens, appending each request to public lists or counters and answering with fields
 * the test sets beforehand. Tests read the fields afterwards, and the optional callbacks let a
 * test act while a progress line or the updater wizard is being shown.
 */
#pragma once

// An operator interface for tests, every role of it: it records what it is asked to show
// and gives the answers a test sets (the updater wizard's screens included).

#include "appserver/UpdaterScreens.h"
#include "common/Notices.h"
#include "common/RunProgress.h"
#include "common/TrayFace.h"

#include <QStringList>
#include <functional>

namespace backupov::test {

class UiDeTeste : public Avisos,
                  public FaceBandeja,
                  public AndamentoExecucao,
                  public TelasAtualizador {
public:
    // Returned by every telaAtualizacaoCongelada call, each of which also increments congeladas.
    RespostaCongelada respostaCongelada = RespostaCongelada::ManteveCongelada;
    // Returned by assistenteAtualizacao after aoAssistente, when set, has run.
    bool assistenteConclui = false;
    std::function<void()> aoAssistente;
    // Called with each progress line as it is shown.
    std::function<void(const QString&)> aoAndamento;

    int congeladas = 0;
    int assistentes = 0;
    QStringList mensagens;
    QStringList arquivoConexao;
    QStringList outrasMaquinas;

    QStringList baloes;
    QStringList dicas;
    QStringList andamento; // the progress window's log view, line by line
    QStringList titulos;
    int janelasAbertas = 0;
    bool animando = false;

    // Stored as "title|text"; the number and the balloon kind are dropped.
    void balao(const QString& titulo, const QString& texto, int, Balao) override {
        baloes << titulo + QStringLiteral("|") + texto;
    }
    void andamentoAbre() override { ++janelasAbertas; }
    void andamentoTitulo(const QString& titulo) override { titulos << titulo; }
    void andamentoLinha(const QString& linha) override {
        andamento << linha;
        if (aoAndamento) {
            aoAndamento(linha);
        }
    }
    void animacaoBandeja(bool ligada) override { animando = ligada; }
    int enviosIniciados = 0;
    QStringList contadores; // the upload counter texts
    qint64 posicaoEnvio = 0;
    qint64 maximoEnvio = 0;
    void envioInicia() override { ++enviosIniciados; }
    // An empty status is not recorded, but position and maximum are updated on every call.
    void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) override {
        if (!status.isEmpty()) {
            contadores << status;
        }
        posicaoEnvio = posicao;
        maximoEnvio = maximo;
    }
    void mensagem(const QString&, const QString& texto, Icone) override { mensagens << texto; }
    // Declines every confirmation and never supplies a password.
    bool confirma(const QString&, const QString&) override { return false; }
    std::optional<QString> pedeSenha(const QString&, const QString&) override {
        return std::nullopt;
    }
    void dicaBandeja(const QString& texto) override { dicas << texto; }
    void itensSistemas(const std::vector<ItemMenuSistema>&) override {}
    RespostaCongelada telaAtualizacaoCongelada() override {
        ++congeladas;
        return respostaCongelada;
    }
    void telaArquivoConexao(const QString& m) override { arquivoConexao << m; }
    void telaAtualizandoEmOutraMaquina(const QString& maquina) override {
        outrasMaquinas << maquina;
    }
    bool assistenteAtualizacao(db::FbConnection&) override {
        ++assistentes;
        if (aoAssistente) {
            aoAssistente();
        }
        return assistenteConclui;
    }
};

} // namespace backupov::test
