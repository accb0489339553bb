#pragma once

// The work of the main controller's four timers: the daily schedule (the run over all
// systems, the update check ten minutes before it and the midnight restart of the
// maker's client-server service), the remote-request poll, the heartbeat with the
// pending-queue drain, and the connection watchdog.

#include "common/RunState.h"
#include "db/FirebirdClient.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariant>
#include <functional>
#include <optional>

namespace backupov {

// What the timers reach of the agent: the run state, the configuration connection, the
// configuration record's fields and the routines of the other subsystems. A hook left
// empty is skipped.
struct ContextoAgendador {
    // The schedule reads the three backup flags and sets BackupAgendadoEmAndamento for the
    // daily run; the request poll reads BackupEmAndamento.
    EstadoExecucao& estado;
    // The configuration database (Conexao): the heartbeat's UPDATE.
    db::FbConnection& conexao;

    // A field of the configuration record (Qry_Principal) by column name: BKPAUTOMATICO,
    // HORABKP and the weekday columns DOM to SAB. Read at every tick, so a reopened record
    // takes effect at the next one.
    std::function<QVariant(const QString& coluna)> campo{};

    // ReiniciarServicoClienteServidor (midnight).
    std::function<void()> reiniciaServico{};
    // The "Verificar Atualizações" command (ten minutes before the backup time).
    std::function<void()> verificaAtualizacoes{};
    // The run over all systems.
    std::function<void()> BackupGeral{};
    // The remote-request poll of the central database.
    std::function<void()> VerificaSolicitacao{};
    // The pending-queue drain of the folder mirror.
    std::function<void()> drenaFila{};
    // The retry of the upload reports waiting in the outbox.
    std::function<void()> retryRelatorios{};
    // ConectaBanco, and whether Conexao and ConexaoFB are both connected.
    std::function<void()> ConectaBanco{};
    std::function<bool()> conectado{};
    // Enables / disables the heartbeat timer.
    std::function<void(bool)> habilitaPing{};
};

class Agendador {
public:
    static constexpr const char* SqlPing = "UPDATE ACESSOS A SET A.DATAPING = CURRENT_TIMESTAMP "
                                           "WHERE A.ID = (SELECT MAX(ID) FROM ACESSOS)";

    explicit Agendador(ContextoAgendador contexto);

    // The schedule timer's tick (every second while BKPAUTOMATICO = 1). Each of its three
    // events happens when its time of day was reached since the previous tick, at most
    // once per date: the midnight restart (whatever the flags), and, when BKPAUTOMATICO
    // = 1 and no guard flag is set, the update check at HORABKP minus ten minutes (never
    // for a HORABKP before 00:10) and the daily run at HORABKP on an enabled weekday.
    // Errors of the hooks reach the caller.
    void TickAgendamento();
    // The request poll's tick: VerificaSolicitacao unless a backup is running (the poll
    // itself does nothing while the central connection is in use).
    void TickSolicitacoes();
    // The heartbeat and queue tick: the timer off, the ping, the drain, the report retry
    // (which does nothing while the central connection is in use), the timer on again.
    // Nothing escapes it: each step's error is logged on its own.
    void TickPing();
    // The connection watchdog's tick: ConectaBanco unless both connections are open.
    void TickConexao();

    // True when the weekday column of today's date equals 1 (Sunday DOM, Monday SEG, ...
    // Saturday SAB).
    bool DiaHabilitado() const;

    // Forgets the previous schedule tick, so the next tick looks only at its own second.
    // Called when the schedule timer is switched on, so that times passed while it was
    // off do not fire.
    void esqueceTickAnterior() { anterior_.reset(); }

private:
    bool diaHabilitado(const QDate& dia) const;
    int inteiro(const QString& coluna) const;
    std::optional<int> segundoBackup() const;
    bool ocupado() const;

    ContextoAgendador c_;
    // The previous schedule tick, in whole seconds of the wall clock (see Agendador.cpp).
    std::optional<qint64> anterior_;
    // The dates on which each schedule event last happened (or was missed while busy).
    QDate ultimoReinicio_;
    QDate ultimaVerificacao_;
    QDate ultimaExecucao_;
    // The date whose daily run waits for the end of a re-upload of the queue.
    QDate adiadaPorReenvio_;
    // A poll or watchdog tick still running when the next one arrives (their work lets
    // events through) makes that one return at once.
    Flag solicitacaoEmCurso_;
    Flag conexaoEmCurso_;
};

} // namespace backupov
