#pragma once

// The backup run's window behind the progress calls of the operator interface: the tray
// front end hands it the run's calls (TrayUi::setJanelaAndamento) and it keeps one window
// per run. andamentoAbre replaces the window of an earlier run with a new one, shown;
// andamentoFecha lets it go; the other progress calls reach the window while there is
// one (the operator may have closed it) and are dropped otherwise.
//
// Only the progress calls are its own. The tray answers everything else itself; here
// those calls do nothing and answer the headless defaults (no, cancel, kept frozen).

#include "common/OperatorUi.h"
#include "common/RunState.h"
#include "ui/RunWindow.h"

#include <QObject>
#include <QPointer>

namespace backupov::janelas {

class AndamentoEmJanela : public QObject, public OperatorUi {
    Q_OBJECT
public:
    explicit AndamentoEmJanela(QObject* parent = nullptr);
    ~AndamentoEmJanela() override;

    // The current run's window; null between runs and after the operator closed it.
    JanelaAndamento* janela() const { return janela_.data(); }
    // "Mostrar Andamento": shows the current run's window again.
    void mostra();

    void andamentoAbre() override;
    void andamentoFecha() override;
    void andamentoTitulo(const QString& titulo) override;
    void andamentoLinha(const QString& linha) override;
    void andamentoOculta() override;
    void envioInicia() override;
    void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) override;

    void balao(const QString&, const QString&, int, Balao) override {}
    void mensagem(const QString&, const QString&, Icone) override {}
    bool confirma(const QString&, const QString&) override { return false; }
    std::optional<QString> pedeSenha(const QString&, const QString&) override {
        return std::nullopt;
    }
    void dicaBandeja(const QString&) override {}
    void itensSistemas(const std::vector<ItemMenuSistema>&) override {}
    RespostaCongelada telaAtualizacaoCongelada() override {
        return RespostaCongelada::ManteveCongelada;
    }
    void telaArquivoConexao(const QString&) override {}
    void telaAtualizandoEmOutraMaquina(const QString&) override {}
    bool assistenteAtualizacao(db::FbConnection&) override { return false; }

Q_SIGNALS:
    // The operator pressed "&Esconder": the tray shows "Mostrar Andamento" and sets
    // AndamentoOculto.
    void escondida();

private:
    QPointer<JanelaAndamento> janela_;
};

} // namespace backupov::janelas

namespace backupov {
class TrayUi;
namespace janelas {

// Ties the run window to the tray face: the tray hands it the run's progress calls, and
// "&Esconder" sets `oculto` (the runs after it start hidden while it holds) and shows
// "Mostrar Andamento", whose click brings the window back (AndamentoEmJanela::mostra).
void ligaBandeja(AndamentoEmJanela& andamento, TrayUi& bandeja, Flag& oculto);

} // namespace janelas
} // namespace backupov
