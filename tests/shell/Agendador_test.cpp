// The timers' work with a clock the test moves. The schedule cases run the schedule tick
// over stretches of that clock and compare what happened, and when, with what should.

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "shell/Agendador.h"
#include "support/TestEnv.h"

#include <QHash>
#include <QStringList>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

// "2026-03-02 08:30:00" on a clock without daylight-saving changes, so that the cases read
// the same on every machine; the schedule looks only at the date and the time as they read.
QDateTime em(const char* texto) {
    const QDateTime d =
        QDateTime::fromString(QString::fromLatin1(texto), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!d.isValid()) {
        throw std::invalid_argument(texto);
    }
    return QDateTime(d.date(), d.time(), Qt::UTC);
}

class AgendadorTest : public ::testing::Test {
protected:
    AgendadorTest() {
        campos[QStringLiteral("BKPAUTOMATICO")] = 1;
        campos[QStringLiteral("HORABKP")] = QTime(8, 30);
        // Monday to Friday.
        for (const char* dia : {"DOM", "SEG", "TER", "QUA", "QUI", "SEX", "SAB"}) {
            campos[QString::fromLatin1(dia)] = 0;
        }
        for (const char* dia : {"SEG", "TER", "QUA", "QUI", "SEX"}) {
            campos[QString::fromLatin1(dia)] = 1;
        }
    }

    ContextoAgendador contexto() {
        const auto registra = [this](const char* evento) {
            return [this, evento] {
                eventos << QString::fromLatin1(evento) + QLatin1Char(' ') +
                               relogio.agora().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            };
        };
        return ContextoAgendador{
            .estado = estado,
            .conexao = conexao,
            .campo = [this](const QString& coluna) { return campos.value(coluna); },
            .reiniciaServico = registra("reinicio"),
            .verificaAtualizacoes = registra("verifica"),
            .BackupGeral =
                [this, registra] {
                    registra("backup")();
                    EXPECT_TRUE(estado.BackupAgendadoEmAndamento)
                        << "a run over all systems without its flag";
                    if (duranteBackup) {
                        duranteBackup();
                    }
                },
            .VerificaSolicitacao =
                [this] {
                    ++solicitacoes;
                    if (duranteSolicitacao) {
                        duranteSolicitacao();
                    }
                },
            .drenaFila = {},
            .retryRelatorios = {},
            .ConectaBanco =
                [this] {
                    ++conexoes;
                    if (duranteConexao) {
                        duranteConexao();
                    }
                },
            .conectado = [this] { return conectado; },
            .habilitaPing = {},
        };
    }

    // One schedule tick at `quando`.
    void tick(const char* quando) {
        relogio.define(em(quando));
        ag.TickAgendamento();
    }

    // Sets the three backup flags as a case wants them.
    void ocupa(bool backup, bool agendado, bool geral) {
        const auto define = [](Flag& flag, bool ligada) {
            if (ligada) {
                flag.liga();
            } else {
                flag.desliga();
            }
        };
        define(estado.BackupEmAndamento, backup);
        define(estado.BackupAgendadoEmAndamento, agendado);
        define(estado.BackupGeralEmAndamento, geral);
    }

    EstadoExecucao estado;
    db::FbConnection conexao; // never opened
    QHash<QString, QVariant> campos;
    RelogioFixo relogio;
    QStringList eventos;
    std::function<void()> duranteBackup;
    int solicitacoes = 0;
    std::function<void()> duranteSolicitacao;
    int conexoes = 0;
    bool conectado = false;
    std::function<void()> duranteConexao;
    Agendador ag{contexto()};
};

// ---- The schedule tick --------------------------------------------------------------------

enum class Ocupado { Nenhum, Backup, Agendado, Geral };

// Ticks from `inicio` to `fim` (inclusive) every `passo` seconds, with a guard flag set
// meanwhile; without `fim`, one tick.
struct Trecho {
    const char* inicio;
    const char* fim = nullptr;
    int passo = 1;
    Ocupado ocupado = Ocupado::Nenhum;
};

struct CasoAgenda {
    const char* nome;
    const char* horaBkp; // nullptr: an empty HORABKP
    int automatico;
    std::vector<Trecho> trechos;
    std::vector<const char*> esperado;
};

void PrintTo(const CasoAgenda& caso, std::ostream* os) {
    *os << caso.nome;
}

// 2026-03-01 is a Sunday (off in the fixture's week), 2026-03-02 a Monday.
const CasoAgenda casosAgenda[] = {
    {"DiaHabilitado",
     "08:30:00",
     1,
     {{"2026-03-02 08:00:00", "2026-03-02 09:00:00"}},
     {"verifica 2026-03-02 08:20:00", "backup 2026-03-02 08:30:00"}},
    {"DiaDesabilitadoSoVerifica",
     "08:30:00",
     1,
     {{"2026-03-01 08:00:00", "2026-03-01 09:00:00"}},
     {"verifica 2026-03-01 08:20:00"}},
    {"SegundosDaHoraContam",
     "08:30:15",
     1,
     {{"2026-03-02 08:00:00", "2026-03-02 09:00:00"}},
     {"verifica 2026-03-02 08:20:15", "backup 2026-03-02 08:30:15"}},
    // The check would fall on the previous day: never.
    {"HoraAntesDas0010SemVerificacao",
     "00:05:00",
     1,
     {{"2026-03-01 23:40:00", "2026-03-02 00:30:00"}},
     {"reinicio 2026-03-02 00:00:00", "backup 2026-03-02 00:05:00"}},
    // Not even when a tick skips from before 23:55 to after 00:05.
    {"HoraAntesDas0010SaltoSobreAMeiaNoite",
     "00:05:00",
     1,
     {{"2026-03-01 23:54:00"}, {"2026-03-02 00:06:00", "2026-03-02 00:30:00"}},
     {"reinicio 2026-03-02 00:06:00", "backup 2026-03-02 00:06:00"}},
    {"Hora0010VerificaAMeiaNoite",
     "00:10:00",
     1,
     {{"2026-03-01 23:50:00", "2026-03-02 00:30:00"}},
     {"reinicio 2026-03-02 00:00:00", "verifica 2026-03-02 00:00:00",
      "backup 2026-03-02 00:10:00"}},
    // An empty HORABKP reads as 00:00:00.
    {"HoraVaziaEMeiaNoite",
     nullptr,
     1,
     {{"2026-03-01 23:59:00", "2026-03-02 00:01:00"}},
     {"reinicio 2026-03-02 00:00:00", "backup 2026-03-02 00:00:00"}},
    {"AutomaticoDesligado", "08:30:00", 0, {{"2026-03-02 08:00:00", "2026-03-02 09:00:00"}}, {}},
    // A backup started by hand before the time and still running at it: no run that day,
    // not even once the agent is free again; the next day runs.
    {"OcupadoNaHoraPerdeODia",
     "08:30:00",
     1,
     {{"2026-03-02 08:00:00", "2026-03-02 08:29:49"},
      {"2026-03-02 08:29:50", "2026-03-02 08:30:30", 1, Ocupado::Backup},
      {"2026-03-02 08:30:31", "2026-03-03 09:00:00"}},
     {"verifica 2026-03-02 08:20:00", "reinicio 2026-03-03 00:00:00",
      "verifica 2026-03-03 08:20:00", "backup 2026-03-03 08:30:00"}},
    {"AgendadoEmAndamentoNaHora",
     "08:30:00",
     1,
     {{"2026-03-02 08:29:59", "2026-03-02 08:30:01", 1, Ocupado::Agendado},
      {"2026-03-02 08:30:02", "2026-03-02 12:00:00"}},
     {}},
    {"BackupGeralEmAndamentoNaHora",
     "08:30:00",
     1,
     {{"2026-03-02 08:29:59", "2026-03-02 08:30:01", 1, Ocupado::Geral},
      {"2026-03-02 08:30:02", "2026-03-02 12:00:00"}},
     {}},
    {"OcupadoNaVerificacaoSoPerdeAVerificacao",
     "08:30:00",
     1,
     {{"2026-03-02 08:19:00", "2026-03-02 08:21:00", 1, Ocupado::Backup},
      {"2026-03-02 08:21:01", "2026-03-02 08:40:00"}},
     {"backup 2026-03-02 08:30:00"}},
    {"MeiaNoiteDuranteUmBackup",
     "08:30:00",
     1,
     {{"2026-03-01 23:59:00", "2026-03-02 00:01:00", 1, Ocupado::Backup}},
     {"reinicio 2026-03-02 00:00:00"}},
    // The main thread was busy over the second: the next tick starts what it missed.
    {"TickPulaOSegundo",
     "08:30:00",
     1,
     {{"2026-03-02 08:19:58"},
      {"2026-03-02 08:20:02", "2026-03-02 08:29:58", 4},
      {"2026-03-02 08:30:03", "2026-03-02 08:40:00"}},
     {"verifica 2026-03-02 08:20:02", "backup 2026-03-02 08:30:03"}},
    {"MeiaNoitePulada",
     "08:30:00",
     1,
     {{"2026-03-01 23:59:59"}, {"2026-03-02 00:00:02", "2026-03-02 00:01:00"}},
     {"reinicio 2026-03-02 00:00:02"}},
    {"BloqueioDeCincoMinutos",
     "08:30:00",
     1,
     {{"2026-03-02 08:28:00"}, {"2026-03-02 08:33:00", "2026-03-02 08:40:00"}},
     {"backup 2026-03-02 08:33:00"}},
    // The first tick (the timer just switched on) looks only at its own second.
    {"PrimeiroTickNaHora",
     "08:30:00",
     1,
     {{"2026-03-02 08:30:00"}},
     {"backup 2026-03-02 08:30:00"}},
    {"PrimeiroTickDepoisDaHora",
     "08:30:00",
     1,
     {{"2026-03-02 08:30:01", "2026-03-02 09:00:00"}},
     {}},
    // The clock set back over the time after the run, and forward again.
    {"RelogioVoltaDe0831Para0829",
     "08:30:00",
     1,
     {{"2026-03-02 08:29:00", "2026-03-02 08:31:00"},
      {"2026-03-02 08:29:00", "2026-03-02 08:35:00"}},
     {"backup 2026-03-02 08:30:00"}},
    // Daylight-saving time ends: the hour from 08:00 comes twice.
    {"HoraRepetida",
     "08:30:00",
     1,
     {{"2026-03-02 08:00:00", "2026-03-02 08:59:59"},
      {"2026-03-02 08:00:00", "2026-03-02 09:30:00"}},
     {"verifica 2026-03-02 08:20:00", "backup 2026-03-02 08:30:00"}},
    // Daylight-saving time starts: the hour from 08:00 is skipped; both happen once, at the
    // first tick after it.
    {"HoraSaltada",
     "08:30:00",
     1,
     {{"2026-03-02 07:00:00", "2026-03-02 07:59:59"},
      {"2026-03-02 09:00:00", "2026-03-02 09:30:00"}},
     {"verifica 2026-03-02 09:00:00", "backup 2026-03-02 09:00:00"}},
    {"RelogioVoltaSobreAMeiaNoite",
     "08:30:00",
     1,
     {{"2026-03-01 23:59:00", "2026-03-02 00:00:30"},
      {"2026-03-01 23:59:50", "2026-03-02 00:01:00"}},
     {"reinicio 2026-03-02 00:00:00"}},
    // Forward over days: only the day the clock lands on counts, once.
    {"RelogioAvancaDias",
     "08:30:00",
     1,
     {{"2026-03-02 10:00:00"}, {"2026-03-04 09:00:00", "2026-03-04 09:10:00"}},
     {"reinicio 2026-03-04 09:00:00", "verifica 2026-03-04 09:00:00",
      "backup 2026-03-04 09:00:00"}},
};

class AgendaTest : public AgendadorTest, public ::testing::WithParamInterface<CasoAgenda> {};

TEST_P(AgendaTest, EventsHappenOnceAtTheirTime) {
    const CasoAgenda& caso = GetParam();
    campos[QStringLiteral("BKPAUTOMATICO")] = caso.automatico;
    campos[QStringLiteral("HORABKP")] =
        caso.horaBkp ? QVariant(QTime::fromString(QString::fromLatin1(caso.horaBkp),
                                                  QStringLiteral("HH:mm:ss")))
                     : QVariant();
    for (const Trecho& trecho : caso.trechos) {
        ocupa(trecho.ocupado == Ocupado::Backup, trecho.ocupado == Ocupado::Agendado,
              trecho.ocupado == Ocupado::Geral);
        const QDateTime fim = em(trecho.fim ? trecho.fim : trecho.inicio);
        for (relogio.define(em(trecho.inicio)); relogio.agora() <= fim;
             relogio.avanca(trecho.passo * 1000)) {
            ag.TickAgendamento();
        }
    }
    QStringList esperado;
    for (const char* e : caso.esperado) {
        esperado << QString::fromLatin1(e);
    }
    EXPECT_EQ(eventos, esperado);
    EXPECT_FALSE(estado.BackupAgendadoEmAndamento && estado.BackupEmAndamento)
        << "the run's flag stayed set";
}

INSTANTIATE_TEST_SUITE_P(Casos, AgendaTest, ::testing::ValuesIn(casosAgenda),
                         [](const ::testing::TestParamInfo<CasoAgenda>& caso) {
                             return std::string(caso.param.nome);
                         });

TEST_F(AgendadorTest, TicksDuringTheRunStartNoSecondRunButStillRestartAtMidnight) {
    campos[QStringLiteral("HORABKP")] = QTime(23, 59, 50);
    // The run lets events through: the timer keeps ticking for half an hour inside it.
    duranteBackup = [this] {
        const QDateTime fim = relogio.agora().addSecs(30 * 60);
        while (relogio.agora() < fim) {
            relogio.avanca(1000);
            ag.TickAgendamento();
        }
    };
    for (relogio.define(em("2026-03-02 23:59:00")); relogio.agora() <= em("2026-03-02 23:59:50");
         relogio.avanca(1000)) {
        ag.TickAgendamento();
    }
    const QDateTime depois = relogio.agora();
    for (; relogio.agora() <= depois.addSecs(3600); relogio.avanca(1000)) {
        ag.TickAgendamento();
    }
    EXPECT_EQ(eventos, (QStringList{QStringLiteral("backup 2026-03-02 23:59:50"),
                                    QStringLiteral("reinicio 2026-03-03 00:00:00")}));
    EXPECT_FALSE(estado.BackupAgendadoEmAndamento);
}

TEST_F(AgendadorTest, AFailedRunClearsItsFlagAndIsNotStartedAgainThatDay) {
    duranteBackup = [] { throw std::runtime_error("banco inacessível"); };
    relogio.define(em("2026-03-02 08:30:00"));
    EXPECT_THROW(ag.TickAgendamento(), std::runtime_error);
    EXPECT_FALSE(estado.BackupAgendadoEmAndamento);
    for (const char* quando :
         {"2026-03-02 08:30:01", "2026-03-02 08:29:00", "2026-03-02 08:30:00"}) {
        tick(quando);
    }
    EXPECT_EQ(eventos, QStringList{QStringLiteral("backup 2026-03-02 08:30:00")});
}

// A re-upload of the queue holds the upload like a run (BackupEmAndamento) but only delays
// the daily run: it starts at the first tick after the re-upload, the same date; a re-upload
// that lasts past midnight leaves that date's run, as a busy run does.
TEST_F(AgendadorTest, ARunWhoseTimeComesDuringAReuploadStartsWhenItEnds) {
    const struct {
        const char* caso;
        const char* fimReenvio;
        QStringList esperado;
    } casos[] = {
        {"ends at 09:10", "2026-03-02 09:10:00", {QStringLiteral("backup 2026-03-02 09:10:00")}},
        {"lasts past midnight", "2026-03-03 00:00:05", {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        eventos.clear();
        Agendador agendador(contexto());
        relogio.define(em("2026-03-02 08:29:58"));
        agendador.TickAgendamento();
        estado.ReenvioEmAndamento.liga();
        estado.BackupEmAndamento.liga();
        const QDateTime fim = em(c.fimReenvio);
        for (relogio.avanca(1000); relogio.agora() < fim; relogio.avanca(60000)) {
            agendador.TickAgendamento();
        }
        estado.ReenvioEmAndamento.desliga();
        estado.BackupEmAndamento.desliga();
        relogio.define(fim);
        agendador.TickAgendamento();
        relogio.avanca(1000);
        agendador.TickAgendamento();
        eventos.removeAll(QStringLiteral("reinicio 2026-03-03 00:00:05"));
        EXPECT_EQ(eventos, c.esperado);
    }
}

TEST_F(AgendadorTest, SwitchedOnAgainTheTimerDoesNotCatchUpWhatPassedWhileOff) {
    tick("2026-03-02 08:00:00");
    // Off from 08:00 to 09:00 (BKPAUTOMATICO switched off and on in the settings window).
    ag.esqueceTickAnterior();
    tick("2026-03-02 09:00:00");
    tick("2026-03-02 09:00:01");
    EXPECT_TRUE(eventos.isEmpty()) << eventos.join(QLatin1Char('|')).toStdString();
}

TEST_F(AgendadorTest, ARecordReopenedWithAnotherTimeTakesEffectAtTheNextTick) {
    tick("2026-03-02 08:00:00");
    campos[QStringLiteral("HORABKP")] = QTime(8, 0, 5);
    for (const char* quando :
         {"2026-03-02 08:00:01", "2026-03-02 08:00:05", "2026-03-02 08:30:00"}) {
        tick(quando);
    }
    EXPECT_EQ(eventos, QStringList{QStringLiteral("backup 2026-03-02 08:00:05")});
}

// ---- DiaHabilitado --------------------------------------------------------------------------

TEST_F(AgendadorTest, DiaHabilitadoReadsTheColumnOfTodaysWeekdaySundayFirst) {
    const char* const colunas[] = {"DOM", "SEG", "TER", "QUA", "QUI", "SEX", "SAB"};
    const QDate domingo(2026, 3, 1);
    for (int ligado = 0; ligado < 7; ++ligado) {
        for (const char* c : colunas) {
            campos[QString::fromLatin1(c)] = 0;
        }
        campos[QString::fromLatin1(colunas[ligado])] = 1;
        for (int dia = 0; dia < 7; ++dia) {
            relogio.define(QDateTime(domingo.addDays(dia), QTime(12, 0), Qt::UTC));
            EXPECT_EQ(ag.DiaHabilitado(), dia == ligado)
                << colunas[ligado] << " on " << relogio.agora().toString().toStdString();
        }
    }
}

TEST_F(AgendadorTest, OnlyTheValueOneEnablesADay) {
    relogio.define(em("2026-03-02 12:00:00"));
    const struct {
        QVariant valor;
        bool habilitado;
    } casos[] = {{1, true},  {QStringLiteral("1"), true}, {0, false},
                 {2, false}, {QVariant(), false},         {QStringLiteral("x"), false}};
    for (const auto& c : casos) {
        campos[QStringLiteral("SEG")] = c.valor;
        EXPECT_EQ(ag.DiaHabilitado(), c.habilitado) << c.valor.toString().toStdString();
    }
}

// ---- Request poll ---------------------------------------------------------------------------

TEST_F(AgendadorTest, RequestPollSkipsOnlyWhileABackupRuns) {
    const struct {
        bool backup, agendado, geral;
        int chamadas;
    } casos[] = {
        {false, false, false, 1},
        {true, false, false, 0},
        {true, true, true, 0},
        // The daily run's own flags do not stop it: each backup inside sets
        // BackupEmAndamento while it runs.
        {false, true, true, 1},
    };
    for (const auto& c : casos) {
        ocupa(c.backup, c.agendado, c.geral);
        solicitacoes = 0;
        ag.TickSolicitacoes();
        EXPECT_EQ(solicitacoes, c.chamadas) << c.backup << c.agendado << c.geral;
    }
}

TEST_F(AgendadorTest, APollTickArrivingWhileThePollRunsIsSkipped) {
    duranteSolicitacao = [this] { ag.TickSolicitacoes(); };
    ag.TickSolicitacoes();
    EXPECT_EQ(solicitacoes, 1);
    duranteSolicitacao = {};
    ag.TickSolicitacoes();
    EXPECT_EQ(solicitacoes, 2);
}

// ---- Heartbeat and queue --------------------------------------------------------------------

TEST(AgendadorPing, EveryStepRunsAndTheTimerComesBackWhateverFails) {
    const QString pasta = t::scratchDir(QStringLiteral("agendador-ping"));
    ProgramLog::setFolder(pasta);
    EstadoExecucao estado;
    db::FbConnection fechada; // the ping's UPDATE fails on it
    QStringList passos;
    Agendador ag(ContextoAgendador{
        .estado = estado,
        .conexao = fechada,
        .campo = {},
        .reiniciaServico = {},
        .verificaAtualizacoes = {},
        .BackupGeral = {},
        .VerificaSolicitacao = {},
        .drenaFila =
            [&] {
                passos << QStringLiteral("drena");
                throw std::runtime_error("fila quebrada");
            },
        .retryRelatorios =
            [&] {
                passos << QStringLiteral("relatorios");
                throw std::runtime_error("caixa de saída quebrada");
            },
        .ConectaBanco = {},
        .conectado = {},
        .habilitaPing =
            [&](bool on) { passos << (on ? QStringLiteral("liga") : QStringLiteral("desliga")); },
    });
    EXPECT_NO_THROW(ag.TickPing());
    ProgramLog::setFolder(QString());
    EXPECT_EQ(passos, (QStringList{QStringLiteral("desliga"), QStringLiteral("drena"),
                                   QStringLiteral("relatorios"), QStringLiteral("liga")}));
    const QString log =
        t::readFile(pasta + QLatin1Char('/') + QString::fromLatin1(ProgramLog::FileName));
    const QStringList linhas = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(linhas.size(), 3) << log.toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("não está aberta"))) << log.toStdString();
    EXPECT_TRUE(linhas[1].contains(QStringLiteral("fila quebrada"))) << log.toStdString();
    EXPECT_TRUE(linhas[2].contains(QStringLiteral("caixa de saída quebrada"))) << log.toStdString();
    for (const QString& l : linhas) {
        EXPECT_TRUE(l.startsWith(QStringLiteral("Alerta de Erro!!-"))) << l.toStdString();
    }
}

// ---- Connection watchdog --------------------------------------------------------------------

TEST_F(AgendadorTest, WatchdogReconnectsOnlyWhenAConnectionIsClosed) {
    conectado = true;
    ag.TickConexao();
    EXPECT_EQ(conexoes, 0);
    conectado = false;
    // A watchdog tick arriving while ConectaBanco runs does not start it again.
    duranteConexao = [this] { ag.TickConexao(); };
    ag.TickConexao();
    EXPECT_EQ(conexoes, 1);
    duranteConexao = {};
    ag.TickConexao();
    EXPECT_EQ(conexoes, 2);
}

} // namespace
