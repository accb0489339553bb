#pragma once

// What a backup run (and a resend) shows while it goes: the progress window of the run
// (Frm_Andamento), created and shown at the start of a run, released at its end. Its log
// view shows the run log line by line as the lines come; headless, they go to standard
// output.

#include <QString>
#include <QtGlobal>

namespace backupov {

class AndamentoExecucao {
public:
    virtual ~AndamentoExecucao() = default;

    virtual void andamentoAbre() {}
    virtual void andamentoFecha() {}
    virtual void andamentoTitulo(const QString& titulo) { (void)titulo; }
    virtual void andamentoLinha(const QString& linha) { (void)linha; }
    // The operator hid the window earlier: the run hides its own at once (the tray face
    // shows "Mostrar Andamento" while it runs).
    virtual void andamentoOculta() {}
    // The upload strip of the progress window: shown when an upload starts; the counter
    // text ("Transferindo: N/kb."), the bar's position and maximum in bytes. Headless:
    // the counter goes to standard output at most once a second.
    virtual void envioInicia() {}
    virtual void envioProgresso(const QString& status, qint64 posicao, qint64 maximo) {
        (void)status;
        (void)posicao;
        (void)maximo;
    }
};

} // namespace backupov
