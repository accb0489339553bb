// The timers against a real configuration database: the heartbeat's UPDATE, and the main
// controller's timers wired to their ticks (the daily run started by the real schedule
// timer on a clock the test moves, the heartbeat timer running after start-up).

#include "backup/CentralDatabase.h"
#include "backup/UploadReport.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "shell/Agendador.h"
#include "shell/MainController.h"
#include "support/CentralDb.h"
#include "support/PrivateServer.h"
#include "support/TestController.h"
#include "support/TestEnv.h"
#include "ui/HeadlessUi.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <functional>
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
        pausePumping(std::chrono::milliseconds(10));
    }
    return true;
}

class AgendadorBancoTest : public ::testing::Test {
protected:
    void SetUp() override {
        prepara(QStringLiteral("agendador"), [](const QString& pasta) {
            return t::firebirdLocation(pasta + QStringLiteral("/CONFIG.FDB"));
        });
        banco_.open();
    }

    // A scratch folder with the program folder, the application-server client INI and a
    // configuration database at the location `local` gives for the folder.
    void prepara(const QString& nome, const std::function<QString(const QString&)>& local) {
        dir_ = t::scratchDir(nome);
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        settings_.programFiles = dir_ + QStringLiteral("/pf");
        settings_.bancoUsuario = t::firebirdUser();
        settings_.bancoSenha = t::firebirdPassword();
        QDir().mkpath(settings_.pastaPrograma);
        ProgramLog::setFolder(settings_.pastaPrograma);
        servidor_.local = local(dir_);
        servidor_.repositorio = dir_ + QStringLiteral("/repositorio");
        criaBancoConfiguracao(servidor_.local, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(servidor_.local));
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
    RelogioFixo relogio(QDateTime(QDate(2026, 3, 2), QTime(8, 29, 58)));
    int ticks = 0;
    int execucoes = 0;
    int ticksDentro = -1;
    bool agendadoDentro = false;
    TFrm_Principal* principal = nullptr;

    TFrm_Principal::Ganchos g = t::ganchosDeTeste();
    g.nomeComputador = [] { return QStringLiteral("CAIXA01"); };
    g.BackupGeral = [&] {
        ++execucoes;
        agendadoDentro = principal->Estado().BackupAgendadoEmAndamento.ligada();
        const int inicio = ticks;
        // The run lets events through for a while, as a backup run does.
        pausePumping(std::chrono::milliseconds(300));
        ticksDentro = ticks - inicio;
    };
    TFrm_Principal p(settings_, ui_, ui_, servidor_, trava_, std::move(g), {});
    principal = &p;
    // The schedule ticks, counted from the queue as the controller runs its own: each one
    // right after the controller's.
    QObject::connect(
        &p.TimerAgendamento(), &QTimer::timeout, &p, [&] { ++ticks; }, Qt::QueuedConnection);
    ASSERT_TRUE(p.Inicia());
    ASSERT_TRUE(p.TimerAgendamento().isActive());
    p.TimerAgendamento().setInterval(10);

    // Ticks before the time start nothing.
    ASSERT_TRUE(espera([&] { return ticks > 5; }));
    EXPECT_EQ(execucoes, 0);
    relogio.define(QDateTime(QDate(2026, 3, 2), QTime(8, 30, 3)));
    ASSERT_TRUE(espera([&] { return ticksDentro >= 0; }));
    EXPECT_EQ(execucoes, 1);
    EXPECT_TRUE(agendadoDentro);
    // Inside the 300 ms run the 10 ms timer went on ticking.
    EXPECT_GE(ticksDentro, 5);
    EXPECT_FALSE(p.Estado().BackupAgendadoEmAndamento);
    const int depois = ticks;
    ASSERT_TRUE(espera([&] { return ticks > depois + 5; }));
    EXPECT_EQ(execucoes, 1);
    p.FechaEmOrdem();
}

TEST_F(AgendadorBancoTest, TheHeartbeatTimerStampsTheSessionAfterStartUp) {
    TFrm_Principal::Ganchos g = t::ganchosDeTeste();
    g.nomeComputador = [] { return QStringLiteral("CAIXA01"); };
    TFrm_Principal p(settings_, ui_, ui_, servidor_, trava_, std::move(g), {});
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

namespace {

// The agent with a central database: a remote request waiting for system 3 and an outbox
// holding a row an earlier report could not write.
class RelatorioEmCursoTest : public AgendadorBancoTest {
protected:
    void SetUp() override {
        AgendadorBancoTest::SetUp();
        const db::MySqlParams p = central_.params();
        settings_.centralServidor = p.host;
        settings_.centralPorta = p.port;
        settings_.centralBanco = p.database;
        settings_.centralUsuario = p.user;
        settings_.centralSenha = p.password;
        central_.connect(sql_);
        banco_.execute(QStringLiteral("UPDATE CONFIGURACOES SET ENTIDADEFTP = 'E1'"));
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        sql_.execute(
            QStringLiteral("insert into app_bkp (bkp_codsis, bkp_entidade) values (3, 'E1')"));
        t::writeFile(caixaSaida(), QStringLiteral("[1234,3,\"2020-03-01 10:00:00\",10,"
                                                  "\"22:00:00\",\"R0.zip\",0,\"1.0\",\"4.0\","
                                                  "\"/ftp/2020/03/Gestão/E1/\",\"h\",\"\"]\n"));
    }

    QString caixaSaida() const {
        return settings_.programPath(QStringLiteral("envio_autom_pendente.jsonl"));
    }
    int escalar(const QString& sql, const QVariantList& params = {}) {
        return sql_.query(sql, params).value(0, 0).toInt();
    }
    int linhas(const char* arquivo) {
        return escalar(QStringLiteral("select count(*) from envio_autom where nome_arquivo = ?"),
                       {QString::fromLatin1(arquivo)});
    }

    t::CentralDb central_;
    db::MySqlConnection sql_;
};

} // namespace

// The heartbeat and the request poll tick inside a backup run's report, while its first
// statement waits for a table another session holds (the upload has already cleared the
// busy flag): neither may touch the central connection the report is using, nor its
// outbox, nor start a backup inside the running one, for as long as the run lasts. Once
// the run ends, the request runs and the outbox's row is in the table once.
TEST_F(RelatorioEmCursoTest, TicksInsideARunsReportLeaveTheCentralConnectionToIt) {
    bool relatorioEmCurso = false;
    bool execucaoEmCurso = false;
    int backups = 0;
    int aninhados = 0;
    int pingsNoRelatorio = 0;
    int pingsNaExecucao = 0;
    int solicitacoesNoRelatorio = 0;

    TFrm_Principal::Ganchos g = t::ganchosDeTeste();
    g.nomeComputador = [] { return QStringLiteral("CAIXA01"); };
    g.backupSistema = [&](const RegistroSistema& r) {
        EXPECT_EQ(r.CODIGO, 3);
        ++backups;
        if (execucaoEmCurso) {
            ++aninhados;
        }
    };
    // The heartbeat's drain comes right before its outbox retry.
    g.drenaFila = [&] {
        pingsNoRelatorio += relatorioEmCurso ? 1 : 0;
        pingsNaExecucao += execucaoEmCurso ? 1 : 0;
    };
    TFrm_Principal p(settings_, ui_, ui_, servidor_, trava_, std::move(g), {});
    ASSERT_TRUE(p.Inicia());
    ASSERT_TRUE(p.TimerSolicitacoes().isActive());
    QObject::connect(&p.TimerSolicitacoes(), &QTimer::timeout,
                     [&] { solicitacoesNoRelatorio += relatorioEmCurso ? 1 : 0; });
    p.TimerPing().setInterval(20);
    p.TimerSolicitacoes().setInterval(20);

    // A second session holds the table: the report's first statement waits for it.
    db::MySqlConnection trava;
    central_.connect(trava);
    trava.execute(QStringLiteral("LOCK TABLES envio_autom WRITE"));

    // Looked at while the report still waits, once both timers ticked inside it; then the
    // table is let go.
    struct {
        bool tomado = false;
        int recebidas = -1;
        int sessoes = -1;
        int esperando = -1;
    } retrato;
    const QDeadlineTimer prazo(10000);
    QTimer vigia;
    vigia.setInterval(10);
    QObject::connect(&vigia, &QTimer::timeout, [&] {
        const bool tickaram = pingsNoRelatorio >= 3 && solicitacoesNoRelatorio >= 3;
        if (retrato.tomado || !(tickaram || prazo.hasExpired())) {
            return;
        }
        retrato.tomado = true;
        retrato.recebidas =
            escalar(QStringLiteral("select count(*) from app_bkp where bkp_recebido <> 0"));
        const QString sessoes =
            QStringLiteral("select count(*) from information_schema.processlist where db = ?");
        retrato.sessoes = escalar(sessoes, {central_.name()});
        retrato.esperando =
            escalar(sessoes + QStringLiteral(" and state like '%lock%'"), {central_.name()});
        trava.execute(QStringLiteral("UNLOCK TABLES"));
    });
    vigia.start();

    Tdatabaseinfo info{QStringLiteral("/bancos/GESTAO.FDB"), QStringLiteral("Gestão"),
                       QStringLiteral("GESTAO"), settings_};
    {
        // The run's use of the central connection, from its start to its end.
        UsoCentral daExecucao(p.ConexaoMySql());
        ASSERT_TRUE(daExecucao);
        execucaoEmCurso = true;
        ContextoEnvio c{.central = daExecucao, .estado = p.Estado()};
        c.entidade = QStringLiteral("E1");
        c.codigoSistema = 3;
        c.FtpUpload = [&](const QString&, const QString&, const QString&, const QString&, int) {
            // As the upload does on its way out.
            p.Estado().BackupEmAndamento.desliga();
            return true;
        };
        const QString arquivo = dir_ + QStringLiteral("/GESTAO.FBK.zip");
        t::writeFile(arquivo, "zip");
        relatorioEmCurso = true;
        EXPECT_TRUE(EnviaEReporta(c, info, arquivo, QStringLiteral("X.zip"), QStringLiteral("0")));
        relatorioEmCurso = false;
        // The rest of the run (the archive's clean-up, the run log) lets events through too.
        const int antes = pingsNaExecucao;
        EXPECT_TRUE(espera([&] { return pingsNaExecucao >= antes + 3; }));
        EXPECT_EQ(backups, 0);
        execucaoEmCurso = false;
    }
    vigia.stop();

    ASSERT_TRUE(retrato.tomado);
    EXPECT_GE(pingsNoRelatorio, 3);
    EXPECT_GE(solicitacoesNoRelatorio, 3);
    // Only the report's statement waited on the table, and no other session was opened
    // meanwhile: sql_, trava and the report's.
    EXPECT_EQ(retrato.esperando, 1);
    EXPECT_EQ(retrato.sessoes, 3);
    EXPECT_EQ(retrato.recebidas, 0);
    EXPECT_TRUE(info.relatorioGravado);

    // The run over: the request runs, once and not nested.
    EXPECT_TRUE(espera([&] {
        return backups == 1 &&
               escalar(QStringLiteral("select count(*) from app_bkp where bkp_enviado = 1")) == 1;
    }));
    // Later retries find nothing to write again.
    const int depois = pingsNaExecucao;
    int pings = 0;
    QObject::connect(&p.TimerPing(), &QTimer::timeout, [&] { ++pings; });
    EXPECT_TRUE(espera([&] { return pings >= 3; }));
    EXPECT_EQ(pingsNaExecucao, depois);
    EXPECT_EQ(linhas("X.zip"), 1);
    EXPECT_EQ(linhas("R0.zip"), 1);
    EXPECT_EQ(escalar(QStringLiteral("select count(*) from envio_autom")), 2);
    EXPECT_TRUE(t::readFile(caixaSaida()).trimmed().isEmpty());
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(aninhados, 0);
    p.FechaEmOrdem();
}

namespace {

// The agent whose configuration database sits on a Firebird server of the test's own, so
// the test may restart it.
class ServidorReiniciadoTest : public AgendadorBancoTest {
protected:
    void SetUp() override {
        firebird_.start();
        prepara(QStringLiteral("reinicio"), [this](const QString& pasta) {
            return t::setting(QStringLiteral("Firebird"), QStringLiteral("Host")) +
                   QLatin1Char('/') + QString::number(firebird_.port()) + QLatin1Char(':') + pasta +
                   QStringLiteral("/CONFIG.FDB");
        });
    }

    // The session row as a fresh connection reads it.
    db::SqlResult sessao() {
        banco_.open();
        db::SqlResult r = banco_.query(
            QStringLiteral("select ID, DATAPING, DATAFIM from ACESSOS order by ID desc"));
        banco_.close();
        return r;
    }

    QString logPrograma() const {
        return t::readFile(settings_.programPath(QStringLiteral("LOG_ViruvuRaz.txt")));
    }

    t::PrivateServer firebird_{QStringLiteral("firebird")};
};

} // namespace

// The configuration database's server restarts (in order, then by a crash) under a running
// agent: the first heartbeat after it stamps the session and the mirror queue can be read,
// without an error in between; and the session end is written at the close.
TEST_F(ServidorReiniciadoTest, TheAgentSurvivesARestartOfTheConfigurationServer) {
    TFrm_Principal::Ganchos g = t::ganchosDeTeste();
    TFrm_Principal* principal = nullptr;
    int filasLidas = 0;
    g.drenaFila = [&] {
        // What the mirror's drain does first: read its queue on the configuration database.
        runPumping([&] {
            principal->Conexao().query(QStringLiteral("SELECT ID FROM ARQUIVOS ORDER BY ID"));
        });
        ++filasLidas;
    };
    TFrm_Principal p(settings_, ui_, ui_, servidor_, trava_, std::move(g), {});
    principal = &p;
    ASSERT_TRUE(p.Inicia());
    const QDateTime antigo(QDate(2020, 1, 1), QTime(10, 0));

    for (const char* como : {"stop", "kill"}) {
        SCOPED_TRACE(como);
        const int id = sessao().value(0, QStringLiteral("ID")).toInt();
        banco_.open();
        banco_.execute(QStringLiteral("UPDATE ACESSOS SET DATAPING = ? WHERE ID = ?"),
                       {antigo, id});
        banco_.close();
        if (QLatin1String(como) == QLatin1String("stop")) {
            firebird_.stop();
        } else {
            firebird_.kill();
        }
        firebird_.start();
        const qsizetype antes = logPrograma().size();
        filasLidas = 0;

        // One heartbeat.
        p.TimerPing().setInterval(20);
        p.TimerPing().start();
        ASSERT_TRUE(espera([&] { return filasLidas > 0; }));
        p.TimerPing().stop();
        EXPECT_NE(sessao().value(0, QStringLiteral("DATAPING")).toDateTime(), antigo);
        EXPECT_EQ(logPrograma().mid(antes), QString());
        EXPECT_TRUE(p.Conexao().isOpen());
    }

    // The server crashes again and is back before the close: the session end is written.
    firebird_.kill();
    firebird_.start();
    p.FechaEmOrdem();
    EXPECT_FALSE(sessao().value(0, QStringLiteral("DATAFIM")).isNull());
}
