// The agent as a process: headless, against the application-server simulator and the
// Firebird test server. Start-up, single instance, the 30-minute rule, RESET, and the
// orderly close on SIGTERM.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/AppServerSim.h"
#include "support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <utility>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Fixture for every test: a fresh scratch directory holding its own configuration database with
// system 3, an application-server simulator, the agent's settings file and an OVSCliente.ini; each
// agent started through inicia is kept in agentes_ until the fixture is destroyed.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("agente"));
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        // The database must exist before banco_ opens it and before the simulator is built from
        // its location.
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        const db::FbConnectParams p = t::firebirdParams(configDb_);
        banco_.setParams(p);
        banco_.open();
        // System 3 is marked for backup; the OVSCliente.ini written below maps the same code 3 to
        // a database path.
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));

        simulador_ = t::simuladorDoAgente(dir_, configDb_);

        t::preencheConfigFtp(central_);
        // The settings carry the simulator's port, so the simulator has to be created first;
        // central_ gets its FTP settings before they are passed in.
        const QString settings = t::configuracaoAgente(&central_, simulador_->port());
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, settings);
        t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                     QStringLiteral("3=/bancos/GESTAO.FDB\n"));
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    // The agent started headless; `face` set: without --headless, in that display
    // environment (DISPLAY, WAYLAND_DISPLAY: empty removes it), so it chooses its face.
    t::AgenteEmExecucao& inicia(const QStringList& extra = {},
                                std::optional<std::pair<QString, QString>> face = std::nullopt) {
        QProcessEnvironment env = t::ambienteAgente(dir_);
        QStringList args{QStringLiteral("--config"), ini_};
        // Removing QT_QPA_PLATFORM leaves only DISPLAY and WAYLAND_DISPLAY for the agent's choice
        // of platform.
        if (face) {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            for (const auto& [nome, valor] :
                 {std::pair{QStringLiteral("DISPLAY"), face->first},
                  std::pair{QStringLiteral("WAYLAND_DISPLAY"), face->second}}) {
                // An empty value removes the variable instead of setting it empty, so "no display"
                // really means none.
                if (valor.isEmpty()) {
                    env.remove(nome);
                } else {
                    env.insert(nome, valor);
                }
            }
        } else {
            args << QStringLiteral("--headless");
        }
        // The extra arguments come after --config and, if present, --headless. The reference
        // returned stays valid as the vector grows because each agent lives behind its own
        // unique_ptr.
        agentes_.push_back(std::make_unique<t::AgenteEmExecucao>(args + extra, env));
        return *agentes_.back();
    }

    QString log() const {
        // Read fresh on each call, so a check sees every line the agent has written up to then.
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }

    // Waits until the program log says the agent runs, or the process ended.
    bool esperaExecucao(t::AgenteEmExecucao& p) {
        return p.esperaExecucao(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }

    // The newest session is the ACESSOS row with the highest ID; a null DATAFIM means that session
    // is still open.
    QVariant ultimaSessao(const char* coluna) {
        return banco_
            .query(QStringLiteral("select first 1 %1 from ACESSOS order by ID desc")
                       .arg(QLatin1String(coluna)))
            .value(0, 0);
    }
    int sessoes() {
        return banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt();
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    // The test's own connection to the same configuration database the agent uses, for reading and
    // changing its rows.
    db::FbConnection banco_;
    t::CentralDb central_;
    std::unique_ptr<t::AppServerSim> simulador_;
    std::vector<std::unique_ptr<t::AgenteEmExecucao>> agentes_;
};

} // namespace

TEST_F(AgentTest, StartsRefusesASecondInstanceAndClosesInOrderOnSigterm) {
    t::AgenteEmExecucao& agente = inicia();
    ASSERT_TRUE(esperaExecucao(agente)) << agente.erro().toStdString() << log().toStdString();
    // One session row, still open, once the agent runs; the ARQUIVOS folder is made during
    // start-up.
    EXPECT_EQ(sessoes(), 1);
    EXPECT_TRUE(ultimaSessao("DATAFIM").isNull());
    EXPECT_TRUE(QFileInfo(dir_ + QStringLiteral("/repositorio/ARQUIVOS")).isDir());
    const QString estado = QString::fromUtf8(QJsonDocument(simulador_->estado()).toJson());
    EXPECT_TRUE(estado.contains(QStringLiteral("OrvaneBackup"))) << estado.toStdString();

    // A second instance: the last session pinged just now and is open, so the 30-minute
    // rule ends it silently before the instance test.
    t::AgenteEmExecucao& segunda = inicia();
    // The second start ends within 60 s with code 1 and adds no session row.
    ASSERT_TRUE(segunda.terminou(60000));
    EXPECT_EQ(segunda.codigo(), 1);
    EXPECT_EQ(sessoes(), 1);

    // With "reset" (lower case) the rule still applies; "RESET" empties the sessions but
    // then finds the lock free only because the RESET start gives it up at once.
    agente.sinaliza(SIGTERM);
    // SIGTERM must give exit code 0 and record the session's end.
    ASSERT_TRUE(agente.terminou(30000));
    EXPECT_EQ(agente.codigo(), 0);
    EXPECT_FALSE(ultimaSessao("DATAFIM").isNull()) << log().toStdString();
    // No secret reached the program log.
    for (const char* key : {"Senha", "Sal", "SenhaAtualizador"}) {
        // Fails only for a setting whose shipped value is non-empty and appears in the log; the
        // non-empty test keeps an unset setting from failing the check.
        EXPECT_FALSE(
            log().contains(
                t::shippedSetting(QStringLiteral("ServidorAplicacao"), QString::fromLatin1(key))) &&
            !t::shippedSetting(QStringLiteral("ServidorAplicacao"), QString::fromLatin1(key))
                 .isEmpty())
            << key;
    }
    EXPECT_FALSE(log().contains(t::firebirdPassword()));
}

TEST_F(AgentTest, TheLockRefusesASecondInstanceAfterAClosedSession) {
    t::AgenteEmExecucao& agente = inicia();
    ASSERT_TRUE(esperaExecucao(agente)) << log().toStdString();
    // Close the session row by hand: the 30-minute rule lets the next start through, and
    // the lock stops it.
    banco_.execute(QStringLiteral("UPDATE ACESSOS SET DATAFIM = CURRENT_TIMESTAMP"));
    t::AgenteEmExecucao& segunda = inicia();
    ASSERT_TRUE(segunda.terminou(60000));
    EXPECT_EQ(segunda.codigo(), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("O programa já está em execução.")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Alerta de Erro!!-"))) << log().toStdString();
    // The refused start left no session row of its own.
    EXPECT_EQ(sessoes(), 1);
}

TEST_F(AgentTest, AnUnclosedRecentSessionEndsTheStartAndResetClearsIt) {
    t::AgenteEmExecucao& primeira = inicia();
    ASSERT_TRUE(esperaExecucao(primeira));
    // A kill gives the agent no chance to fill DATAFIM, leaving a recent open session.
    primeira.processo().kill(); // dies without recording its end
    primeira.processo().waitForFinished(10000);

    // Ends with code 1 without a new row: the open session stops it.
    t::AgenteEmExecucao& silenciosa = inicia();
    ASSERT_TRUE(silenciosa.terminou(60000));
    EXPECT_EQ(silenciosa.codigo(), 1);
    EXPECT_EQ(sessoes(), 1);

    // With RESET the start goes through; afterwards there is still one row, and it is open.
    t::AgenteEmExecucao& reset = inicia({QStringLiteral("RESET")});
    ASSERT_TRUE(esperaExecucao(reset)) << log().toStdString();
    EXPECT_EQ(sessoes(), 1);
    EXPECT_TRUE(ultimaSessao("DATAFIM").isNull());
}

TEST_F(AgentTest, AServerThatDoesNotKnowTheMachineEndsTheStartWithTheMessage) {
    // The simulator knows only another machine, so it does not recognize this one.
    simulador_->configura(
        {{QStringLiteral("known_clients"), QJsonArray{QStringLiteral("OUTRA-MAQUINA")}}});
    t::AgenteEmExecucao& agente = inicia();
    ASSERT_TRUE(agente.terminou(120000));
    EXPECT_EQ(agente.codigo(), 1);
    EXPECT_TRUE(log().contains(
        QStringLiteral("Esta versão exige ser inicializada a partir de um Servidor de Aplicação.")))
        << log().toStdString();
    // No session row: the start ends before one is recorded.
    EXPECT_EQ(sessoes(), 0);
}

TEST_F(AgentTest, WithoutTheReleasePasswordLibraryTheAgentDoesNotRun) {
    QString settings = t::readFile(ini_);
    // Points the release password library at a missing file; if the expected text is not in the
    // settings, replace changes nothing and the agent would start normally.
    settings.replace(QStringLiteral("BibliotecaSenha=" TEKAL_DOUBLE_DIR "/libTekalBKP.so"),
                     QStringLiteral("BibliotecaSenha=") + dir_ + QStringLiteral("/nao-existe.so"));
    t::writeFile(ini_, settings);
    t::AgenteEmExecucao& agente = inicia();
    ASSERT_TRUE(agente.terminou(60000));
    EXPECT_EQ(agente.codigo(), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("A Tekal.dll não foi encontrada!")))
        << log().toStdString();
    // The agent never reached its running state.
    EXPECT_FALSE(log().contains(QStringLiteral("Agente em execução")));
}

// Which face the agent shows, and why, in one program-log line; each closes in order on
// SIGTERM. A display that cannot be reached leaves the agent running headless instead of
// ending it.
TEST_F(AgentTest, ChoosesItsFaceAndSaysWhy) {
    const struct {
        const char* nome;
        QString display, wayland;
        QString linha;
    } casos[] = {
        {"no display", QString(), QString(),
         QStringLiteral("Agente sem bandeja: nenhuma área de trabalho")},
        {"unreachable display", QStringLiteral(":93"), QString(),
         QStringLiteral("Agente sem bandeja: a área de trabalho (plataforma offscreen) não tem "
                        "área de notificação.")},
    };
    for (const auto& caso : casos) {
        // Names the case in any failure message from this iteration.
        SCOPED_TRACE(caso.nome);
        // Each case starts with an empty log, so its checks cannot match the previous case's
        // lines.
        QFile::remove(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
        // An empty WAYLAND_DISPLAY is removed, so only DISPLAY, empty or ":93", is left to choose
        // from.
        t::AgenteEmExecucao& agente = inicia({}, std::pair{caso.display, caso.wayland});
        ASSERT_TRUE(esperaExecucao(agente)) << agente.erro().toStdString() << log().toStdString();
        EXPECT_TRUE(log().contains(caso.linha)) << log().toStdString();
        EXPECT_TRUE(log().contains(QStringLiteral("Agente em execução (sem bandeja)")));
        agente.sinaliza(SIGTERM);
        ASSERT_TRUE(agente.terminou(30000));
        EXPECT_EQ(agente.codigo(), 0);
        // The newest session row, this case's, must be closed.
        EXPECT_FALSE(ultimaSessao("DATAFIM").isNull());
    }
}

// On a desktop with a tray host (a virtual X server and trayer) the agent runs in the tray,
// and a SIGTERM (the session ending) closes it in order: the session's end is recorded.
TEST_F(AgentTest, OnADesktopItRunsInTheTrayAndClosesInOrderOnSigterm) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
        GTEST_SKIP() << "Xvfb and trayer are needed (scripts/deps)";
    }
    QProcess xvfb;
    // With -displayfd 1 Xvfb chooses a free display itself and writes its number to standard
    // output.
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    QByteArray numero;
    QDeadlineTimer prazo(20000);
    // Reads until a whole line arrives, the 20 s deadline passes or Xvfb stops.
    while (!numero.contains('\n') && !prazo.hasExpired() && xvfb.state() == QProcess::Running) {
        xvfb.waitForReadyRead(200);
        numero += xvfb.readAllStandardOutput();
    }
    const QString display = QStringLiteral(":") + QString::fromLatin1(numero.trimmed());
    // Longer than the colon alone means some number was read.
    ASSERT_GT(display.size(), 1) << "Xvfb gave no display number";
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    host.setProcessEnvironment(env);
    // trayer on the new display supplies the tray the agent looks for.
    host.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"),
                                          QStringLiteral("--SetDockType"), QStringLiteral("true")});
    ASSERT_TRUE(host.waitForStarted(10000));
    // Gives a process 5 s to end on terminate before it is killed.
    const auto termina = [](QProcess& p) {
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    };

    t::AgenteEmExecucao& agente = inicia({}, std::pair{display, QString()});
    const bool executando = esperaExecucao(agente);
    // EXPECT with an if rather than ASSERT, so that a failure still reaches the termina calls that
    // stop trayer and Xvfb.
    EXPECT_TRUE(executando) << agente.erro().toStdString() << log().toStdString();
    if (executando) {
        EXPECT_TRUE(log().contains(QStringLiteral("Agente na bandeja: área de notificação "
                                                  "disponível (plataforma xcb).")))
            << log().toStdString();
        EXPECT_TRUE(log().contains(QStringLiteral("Agente em execução (bandeja).")));
        EXPECT_TRUE(ultimaSessao("DATAFIM").isNull());
        agente.sinaliza(SIGTERM);
        EXPECT_TRUE(agente.terminou(30000));
        EXPECT_EQ(agente.codigo(), 0);
        EXPECT_FALSE(ultimaSessao("DATAFIM").isNull()) << log().toStdString();
    }
    // The tray host goes first, while the display it runs on still exists.
    termina(host);
    termina(xvfb);
}
