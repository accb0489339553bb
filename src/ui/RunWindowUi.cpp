/*
 * Relays each progress call of a run to that run's window and keeps at most one window.
 * andamentoAbre closes any earlier window before making the next. The QPointer turns null when the
 * operator closes the window, so each call checks it first.
 */
#include "ui/RunWindowUi.h"

namespace backupov::janelas {

AndamentoEmJanela::AndamentoEmJanela(QObject* parent) : QObject(parent) {}

AndamentoEmJanela::~AndamentoEmJanela() {
    // data() is null when the window is already gone, and deleting null does nothing.
    delete janela_.data();
}

void AndamentoEmJanela::mostra() {
    if (janela_) {
        janela_->mostra();
    }
}

void AndamentoEmJanela::andamentoAbre() {
    andamentoFecha();
    janela_ = new JanelaAndamento;
    // The window's escondida is forwarded as this object's own signal, so listeners connect once
    // rather than to each run's window.
    connect(janela_.data(), &JanelaAndamento::escondida, this, &AndamentoEmJanela::escondida);
    janela_->show();
}

void AndamentoEmJanela::andamentoFecha() {
    if (janela_) {
        // The call may come from inside one of the window's own handlers (a pumped wait):
        // it goes once control is back in the event loop.
        janela_->hide();
        janela_->deleteLater();
        janela_.clear();
    }
}

void AndamentoEmJanela::andamentoTitulo(const QString& titulo) {
    if (janela_) {
        janela_->setTitulo(titulo);
    }
}

void AndamentoEmJanela::andamentoLinha(const QString& linha) {
    if (janela_) {
        janela_->adicionaLinha(linha);
    }
}

void AndamentoEmJanela::andamentoOculta() {
    if (janela_) {
        janela_->oculta();
    }
}

void AndamentoEmJanela::envioInicia() {
    if (janela_) {
        janela_->envioInicia();
    }
}

void AndamentoEmJanela::envioProgresso(const QString& status, qint64 posicao, qint64 maximo) {
    if (janela_) {
        janela_->envioProgresso(status, posicao, maximo);
    }
}

void ligaBandeja(AndamentoEmJanela& andamento, FaceBandeja& bandeja, Flag& oculto) {
    // The lambda holds references, so the tray face and the flag must outlive `andamento`, whose
    // lifetime bounds the connection.
    QObject::connect(&andamento, &AndamentoEmJanela::escondida, &andamento, [&bandeja, &oculto] {
        oculto.liga();
        bandeja.mostrarAndamentoVisivel(true);
    });
}

} // namespace backupov::janelas
