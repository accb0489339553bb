#include "shell/Agendador.h"

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"

#include <exception>

namespace backupov {

namespace {

constexpr qint64 SegundosDia = 24 * 60 * 60;
// The update check comes this long before the backup time.
constexpr int AntecedenciaVerificacao = 10 * 60;

// A moment of the wall clock in whole seconds: the date and the time of day as they read,
// whatever the time zone and its daylight-saving changes. Milliseconds are dropped, as the
// schedule compares times to the second.
qint64 instante(const QDate& dia, int segundoDoDia) {
    return dia.toJulianDay() * SegundosDia + segundoDoDia;
}

int segundoDoDia(const QTime& hora) {
    return hora.msecsSinceStartOfDay() / 1000;
}

void registraErro(const QString& texto) {
    GravaLog(QString::fromLatin1(TituloErro), texto);
}

// Runs one step of the heartbeat tick; its error is logged and goes no further.
template <class F> void passoProtegido(F&& passo) {
    try {
        passo();
    } catch (const std::exception& e) {
        registraErro(QString::fromStdString(e.what()));
    } catch (...) {
        registraErro(QStringLiteral("Erro desconhecido"));
    }
}

} // namespace

Agendador::Agendador(ContextoAgendador contexto) : c_(std::move(contexto)) {}

int Agendador::inteiro(const QString& coluna) const {
    // As the configuration record reads a whole number: null or not a number gives 0.
    const QVariant v = c_.campo ? c_.campo(coluna) : QVariant();
    bool ok = false;
    const int n = v.isNull() ? 0 : v.toInt(&ok);
    return ok ? n : 0;
}

std::optional<int> Agendador::segundoBackup() const {
    const QVariant v = c_.campo ? c_.campo(QStringLiteral("HORABKP")) : QVariant();
    // An empty HORABKP reads as the date-time value zero, that is 00:00:00.
    if (v.isNull()) {
        return 0;
    }
    const QTime hora = v.toTime();
    if (!hora.isValid()) {
        return std::nullopt;
    }
    return segundoDoDia(hora);
}

bool Agendador::diaHabilitado(const QDate& dia) const {
    // The weekday columns by the day number of the week, Sunday first.
    static const char* const colunas[] = {"DOM", "SEG", "TER", "QUA", "QUI", "SEX", "SAB"};
    // QDate counts Monday 1 to Sunday 7.
    const int indice = dia.dayOfWeek() % 7;
    return inteiro(QString::fromLatin1(colunas[indice])) == 1;
}

bool Agendador::DiaHabilitado() const {
    return diaHabilitado(Relogio::agora().date());
}

bool Agendador::ocupado() const {
    const EstadoExecucao& e = c_.estado;
    return e.BackupGeralEmAndamento.ligada() || e.BackupEmAndamento.ligada() ||
           e.BackupAgendadoEmAndamento.ligada();
}

// Each event of the schedule fires when its time of day was crossed since the previous
// tick: previous tick < today's date at that time <= this tick, on the wall clock.
//
// Compared with a tick that has to land inside the very second, this catches a run whose
// second was missed because the main thread was busy around it (a long step, a blocked
// event loop), and a clock set forward over the time: the event happens once, at the first
// tick after the time. A first tick with no previous one (the timer just switched on) looks
// only at its own second, as if the previous tick were one second earlier.
//
// A clock that goes back (set by hand, the end of daylight-saving time) crosses the same
// time again; the date of each event's last occurrence keeps it to once per date. A day's
// run that was skipped because a guard flag was set at its time counts as that day's run:
// it is missed for the day, and not started later when the agent is free; a re-upload of
// the queue is the one flag that only holds it until its end.
void Agendador::TickAgendamento() {
    const QDateTime momento = Relogio::agora();
    const QDate hoje = momento.date();
    const qint64 atual = instante(hoje, segundoDoDia(momento.time()));
    const qint64 anterior = anterior_.value_or(atual - 1);
    // Noted before any hook runs: the hooks let events through, and the ticks that come
    // meanwhile must measure from this one.
    anterior_ = atual;
    const auto cruzou = [&](int segundo) {
        const qint64 alvo = instante(hoje, segundo);
        return anterior < alvo && alvo <= atual;
    };

    // 1. Midnight: the service restart, whatever the guard flags.
    if (cruzou(0) && ultimoReinicio_ != hoje) {
        ultimoReinicio_ = hoje;
        if (c_.reiniciaServico) {
            c_.reiniciaServico();
        }
    }

    // 2. The automatic backup.
    if (inteiro(QStringLiteral("BKPAUTOMATICO")) != 1) {
        return;
    }
    const std::optional<int> horaBackup = segundoBackup();
    if (!horaBackup) {
        return;
    }

    // 2.1 The update check, ten minutes before the backup time of the same date: for a
    // backup time before 00:10 that moment lies on the previous date, and there is no
    // check.
    if (*horaBackup >= AntecedenciaVerificacao && cruzou(*horaBackup - AntecedenciaVerificacao) &&
        ultimaVerificacao_ != hoje) {
        ultimaVerificacao_ = hoje;
        if (!ocupado() && c_.verificaAtualizacoes) {
            c_.verificaAtualizacoes();
        }
    }

    // 2.2 The daily run. The flags are read again: the update check may have taken a while.
    // A re-upload of the queue under way at its time holds it (the backup goes first): it
    // starts at the first tick of the same date after that re-upload.
    if ((cruzou(*horaBackup) || adiadaPorReenvio_ == hoje) && ultimaExecucao_ != hoje &&
        diaHabilitado(hoje)) {
        if (c_.estado.ReenvioEmAndamento) {
            adiadaPorReenvio_ = hoje;
            return;
        }
        ultimaExecucao_ = hoje;
        if (!ocupado()) {
            const FlagLigada agendado(c_.estado.BackupAgendadoEmAndamento);
            if (c_.BackupGeral) {
                c_.BackupGeral();
            }
        }
    }
}

void Agendador::TickSolicitacoes() {
    if (c_.estado.BackupEmAndamento) {
        return;
    }
    const FlagLigada emCurso(solicitacaoEmCurso_, FlagLigada::seLivre);
    if (!emCurso) {
        return;
    }
    if (c_.VerificaSolicitacao) {
        c_.VerificaSolicitacao();
    }
}

void Agendador::TickPing() {
    if (c_.habilitaPing) {
        c_.habilitaPing(false);
    }
    passoProtegido(
        [this] { runPumping([this] { c_.conexao.execute(QString::fromLatin1(SqlPing)); }); });
    passoProtegido([this] {
        if (c_.drenaFila) {
            c_.drenaFila();
        }
    });
    passoProtegido([this] {
        if (c_.retryRelatorios) {
            c_.retryRelatorios();
        }
    });
    if (c_.habilitaPing) {
        c_.habilitaPing(true);
    }
}

void Agendador::TickConexao() {
    if (conexaoEmCurso_ || (c_.conectado && c_.conectado())) {
        return;
    }
    const FlagLigada emCurso(conexaoEmCurso_);
    if (c_.ConectaBanco) {
        c_.ConectaBanco();
    }
}

} // namespace backupov
