// The timers against a real configuration database: the heartbeat's UPDATE, and the main
// controller's timers wired to their ticks (the daily run started by the real schedule
// timer on a clock the test moves, the heartbeat timer running after start-up).

#include "common/ProgramLog.h"
#include "shell/Agendador.h"
#include "shell/MainController.h"
#include "support/TestController.h"
#include "support/TestEnv.h"
#include "ui/HeadlessUi.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Lets events through until `pronto` or the deadline.
bool espera(const std::function<bool()>& pronto, int ms = 10000) {
    QDeadlineTimer prazo(ms);
    while (!pronto()) {
        if (prazo.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

class AgendadorBancoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("agendador"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        settings_.programFiles = dir_ + QStringLiteral("/pf");
        settings_.bancoUsuario = t::firebirdUser();
        settings_.bancoSenha = t::firebirdPassword();
        QDir().mkpath(settings_.pastaPrograma);
        ProgramLog::setFolder(settings_.pastaPrograma);
        servidor_.local = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        servidor_.repositorio = dir_ + QStringLiteral("/repositorio");
        criaBancoConfiguracao(servidor_.local, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(servidor_.local));
        banco_.open();
        t::writeFile(IniServidor(settings_.programFiles), QStringLiteral("3=/bancos/GESTAO.FDB\n"));
    }

    void TearDown() override { ProgramLog::setFolder(QString()); }

    QVariant ping(int id) {
        return banco_.query(QStringLiteral("select DATAPING from ACESSOS where ID = ?"), {id})
            .value(0, 0);
    }

    QString dir_;
    AgentSettings settings_;
    t::ServidorTeste servidor_;
    t::TravaTeste trava_;
    HeadlessUi ui_;
    db::FbConnection banco_;
};

} // namespace

TEST_F(AgendadorBancoTest, ThePingStampsOnlyTheLastSession) {
    const QDateTime antigo(QDate(2020, 1, 1), QTime(10, 0));
    for (int i = 0; i < 2; ++i) {
        banco_.execute(
            QStringLiteral("INSERT INTO ACESSOS (ID, DATAINICIO, DATAPING) VALUES (NULL, ?, ?)"),
            {antigo, antigo});
    }
    const db::SqlResult ids = banco_.query(QStringLiteral("select min(ID), max(ID) from ACESSOS"));
    const int primeiro = ids.value(0, 0).toInt();
    const int ultimo = ids.value(0, 1).toInt();

    db::FbConnection conexao;
    conexao.setParams(t::firebirdParams(servidor_.local));
    conexao.open();
    EstadoExecucao estado;
    QList<bool> timer;
    Agendador ag(ContextoAgendador{
        .estado = estado,
        .conexao = conexao,
        .habilitaPing = [&](bool on) { timer << on; },
    });
    const QDateTime antes = QDateTime::currentDateTime().addSecs(-5);
    ag.TickPing();
    EXPECT_EQ(ping(primeiro).toDateTime(), antigo);
    EXPECT_GE(ping(ultimo).toDateTime(), antes);
    EXPECT_EQ(timer, (QList<bool>{false, true}));
    EXPECT_FALSE(QFileInfo::exists(ProgramLog::filePath()))
        << t::readFile(ProgramLog::filePath()).toStdString();
}

TEST_F(AgendadorBancoTest, TheScheduleTimerStartsTheDailyRunAndKeepsTickingInsideIt) {
    banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET HORABKP = '08:30:00', "
                                  "BKPAUTOMATICO = 1, BKPEMAIL = 0, SEG = 1"));
    // A Monday.
    QDateTime agora(QDate(2026, 3, 2), QTime(8, 29, 58));
    int leituras = 0;
    int execucoes = 0;
    int leiturasDentro = -1;
    bool agendadoDentro = false;
    TFrm_Principal* principal = nullptr;

    TFrm_Principal::Ganchos g;
    g.nomeComputador = [] { return QStringLiteral("CAIXA01"); };
    g.agora = [&] {
        ++leituras;
        return agora;
    };
    g.BackupGeral = [&] {
        ++execucoes;
        agendadoDentro = principal->Estado().BackupAgendadoEmAndamento.ligada();
        const int inicio = leituras;
        // The run lets events through for a while, as a backup run does.
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();
        leiturasDentro = leituras - inicio;
    };
    TFrm_Principal p(settings_, ui_, servidor_, trava_, std::move(g), {});
    principal = &p;
    ASSERT_TRUE(p.Inicia());
    ASSERT_TRUE(p.TimerAgendamento().isActive());
    p.TimerAgendamento().setInterval(10);

    // Ticks before the time start nothing.
    ASSERT_TRUE(espera([&] { return leituras > 5; }));
    EXPECT_EQ(execucoes, 0);
    agora = QDateTime(QDate(2026, 3, 2), QTime(8, 30, 3));
    ASSERT_TRUE(espera([&] { return leiturasDentro >= 0; }));
    EXPECT_EQ(execucoes, 1);
    EXPECT_TRUE(agendadoDentro);
    // Inside the 300 ms run the 10 ms timer went on ticking.
    EXPECT_GE(leiturasDentro, 5);
    EXPECT_FALSE(p.Estado().BackupAgendadoEmAndamento);
    const int depois = leituras;
    ASSERT_TRUE(espera([&] { return leituras > depois + 5; }));
    EXPECT_EQ(execucoes, 1);
    p.FechaEmOrdem();
}

TEST_F(AgendadorBancoTest, TheHeartbeatTimerStampsTheSessionAfterStartUp) {
    TFrm_Principal::Ganchos g;
    g.nomeComputador = [] { return QStringLiteral("CAIXA01"); };
    TFrm_Principal p(settings_, ui_, servidor_, trava_, std::move(g), {});
    ASSERT_TRUE(p.Inicia());
    ASSERT_TRUE(p.TimerPing().isActive());
    EXPECT_EQ(p.TimerPing().interval(), 120 * 1000);
    const int id = banco_.query(QStringLiteral("select max(ID) from ACESSOS")).value(0, 0).toInt();
    const QDateTime antigo(QDate(2020, 1, 1), QTime(10, 0));
    banco_.execute(QStringLiteral("UPDATE ACESSOS SET DATAPING = ? WHERE ID = ?"), {antigo, id});
    p.TimerPing().setInterval(20);
    EXPECT_TRUE(espera([&] { return ping(id).toDateTime() != antigo; }));
    // Back on after its tick.
    EXPECT_TRUE(p.TimerPing().isActive());
    p.FechaEmOrdem();
}
