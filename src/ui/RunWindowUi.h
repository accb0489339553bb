#pragma once

// The backup run's window behind a run's progress (AndamentoExecucao): the tray agent
// hands it to the runs as their progress and it keeps one window per run. andamentoAbre
// replaces the window of an earlier run with a new one, shown; andamentoFecha lets it go;
// the other progress calls reach the window while there is one (the operator may have
// closed it) and are dropped otherwise.

#include "common/RunProgress.h"
#include "common/RunState.h"
#include "common/TrayFace.h"
#include "ui/RunWindow.h"

#include <QObject>
#include <QPointer>

namespace backupov::janelas {

class AndamentoEmJanela : public QObject, public AndamentoExecucao {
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

Q_SIGNALS:
    // The operator pressed "&Esconder": the tray shows "Mostrar Andamento" and sets
    // AndamentoOculto.
    void escondida();

private:
    QPointer<JanelaAndamento> janela_;
};

// Ties the run window to the tray face: "&Esconder" sets `oculto` (the runs after it start
// hidden while it holds) and shows "Mostrar Andamento", whose click brings the window back
// (AndamentoEmJanela::mostra).
void ligaBandeja(AndamentoEmJanela& andamento, FaceBandeja& bandeja, Flag& oculto);

} // namespace backupov::janelas
