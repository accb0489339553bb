// The start-up sequence and the closing paths of the main controller against a real
// configuration database. The application-server client is stood in for by a small
// class that does what a successful handshake does: it names the database.

#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "shell/MainController.h"
#include "support/TestController.h"
#include "support/TestEnv.h"
#include "ui/HeadlessUi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

// Records what the controller shows: message and balloon texts are kept and still passed on to
// HeadlessUi, so its own handling (such as the tip read by ui_.dica()) still runs; the system and
// tray menus are only stored, replacing whatever was stored before.
class UIRegistro : public HeadlessUi {
public:
    void mensagem(const QString& titulo, const QString& texto, Icone icone) override {
        mensagens << texto;
        HeadlessUi::mensagem(titulo, texto, icone);
    }
    void itensSistemas(const std::vector<ItemMenuSistema>& itens) override { menu = itens; }
    void menuBandeja(const std::vector<ItemMenuBandeja>& itens) override { bandeja = itens; }
    void balao(const QString& titulo, const QString& texto, int tempoMs, Balao icone) override {
        baloes << texto;
        HeadlessUi::balao(titulo, texto, tempoMs, icone);
    }
    QStringList mensagens;
    QStringList baloes;
    std::vector<ItemMenuSistema> menu;
    std::vector<ItemMenuBandeja> bandeja;
};

// Each test gets its own scratch folder and a freshly created configuration database seeded with
// system 3 ('Gestão', backup on). The ini file maps code 3 to a database path. banco_ is the
// test's own connection, used to seed and inspect ACESSOS alongside the controller's connection.
class PrincipalTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("principal"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        settings_.programFiles = dir_ + QStringLiteral("/pf");
        settings_.bancoUsuario = t::firebirdUser();
        settings_.bancoSenha = t::firebirdPassword();
        settings_.estacoesInternas = {QStringLiteral("SUPORTE01")};
        QDir().mkpath(settings_.pastaPrograma);
        // The program log goes into the program folder, which is where the thirty-minute test
        // reads LOG_ViruvuRaz.txt.
        ProgramLog::setFolder(settings_.pastaPrograma);
        servidor_.local = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        servidor_.repositorio = dir_ + QStringLiteral("/repositorio");
        criaBancoConfiguracao(servidor_.local, t::firebirdUser(), t::firebirdPassword());
        const db::FbConnectParams p = t::firebirdParams(servidor_.local);
        banco_.setParams(p);
        banco_.open();
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        t::writeFile(IniServidor(settings_.programFiles), QStringLiteral("3=/bancos/GESTAO.FDB\n"));
    }

    // Clears the log folder so later tests do not keep writing into this test's scratch folder.
    void TearDown() override { ProgramLog::setFolder(QString()); }

    // Builds a controller from the test hooks, overriding the computer name and recording the
    // monitor start and stop. The default name CAIXA01 is not in estacoesInternas, so it is not an
    // in-house workstation. ui_ is passed for both UI roles.
    std::unique_ptr<TFrm_Principal> principal(QStringList args = {},
                                              QString computador = QStringLiteral("CAIXA01")) {
        TFrm_Principal::Ganchos g = t::ganchosDeTeste();
        g.nomeComputador = [computador] { return computador; };
        // Capturing this is fine because each controller is a local in the test body and dies
        // before the fixture.
        g.iniciaMonitor = [this](const QString& pasta) { monitorada_ = pasta; };
        g.paraMonitor = [this] { monitorParado_ = true; };
        return std::make_unique<TFrm_Principal>(settings_, ui_, ui_, servidor_, trava_,
                                                std::move(g), std::move(args));
    }

    // Each row of ACESSOS is one recorded session, so the count is the number of starts recorded.
    int sessoes() {
        return banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt();
    }
    // Seeds an earlier session whose start and last ping are both ping. DATAFIM is left null when
    // the session was not closed, which is what the thirty-minute rule looks at.
    void sessaoAnterior(const QDateTime& ping, bool fechada) {
        banco_.execute(
            QStringLiteral(
                "INSERT INTO ACESSOS (ID, DATAINICIO, DATAPING, DATAFIM) VALUES (NULL, ?, ?, ?)"),
            {ping, ping, fechada ? QVariant(ping) : QVariant()});
    }

    QString dir_;
    AgentSettings settings_;
    t::ServidorTeste servidor_;
    t::TravaTeste trava_;
    UIRegistro ui_;
    db::FbConnection banco_;
    QString monitorada_;
    bool monitorParado_ = false;
};

} // namespace

TEST_F(PrincipalTest, AFreshStartRecordsTheSessionAndReachesTheTrayState) {
    auto p = principal();
    ASSERT_TRUE(p->Inicia());
    EXPECT_FALSE(p->encerrando());
    EXPECT_EQ(servidor_.usuarios, QStringList{QStringLiteral("OrvaneBackup")});
    EXPECT_EQ(sessoes(), 1);
    EXPECT_TRUE(trava_.minha);
    ASSERT_EQ(ui_.menu.size(), 1u);
    // The caption is the upper-cased DESCRICAO: 'Gestão' becomes 'GESTÃO', and the tag carries the
    // system code.
    EXPECT_EQ(ui_.menu[0].caption, QStringLiteral("GESTÃO"));
    EXPECT_EQ(ui_.menu[0].tag, 3);
    EXPECT_EQ(monitorada_, dir_ + QStringLiteral("/repositorio/ARQUIVOS"));
    EXPECT_TRUE(QFileInfo(monitorada_).isDir());
    EXPECT_TRUE(p->Conexao().isOpen());
    EXPECT_TRUE(p->ConexaoFB().isOpen());
    EXPECT_TRUE(p->ConexaoFB().inTransaction());
    EXPECT_TRUE(p->TimerConexao().isActive());
    // The default record has the daily backup and the remote requests switched on.
    EXPECT_TRUE(p->TimerAgendamento().isActive());
    EXPECT_TRUE(p->TimerSolicitacoes().isActive());
    EXPECT_EQ(ui_.dica(), TFrm_Principal::dicaConectado());
    EXPECT_FALSE(p->EstacaoInterna());
}

// The folder the mirror watches holds customer files on their way to the mirror server:
// when the start-up makes it, it is the agent's alone, whatever the umask; the repository
// levels it makes above it are closed to writing by others.
TEST_F(PrincipalTest, TheMirroredFolderItMakesIsClosedToOthersWhateverTheUmask) {
    // Runs once with umask 0 and once with 022. Each run gets its own repository, so both levels
    // are always freshly made: 022 is 18 in decimal, giving "repositorio18/dados".
    for (const mode_t mascara : {mode_t(0), mode_t(022)}) {
        SCOPED_TRACE(mascara);
        servidor_.repositorio = dir_ + QStringLiteral("/repositorio%1/dados").arg(mascara);
        // The umask is restored right after Inicia and before the assertion. A failed ASSERT then
        // cannot leave the process umask changed for later tests.
        const mode_t antes = ::umask(mascara);
        {
            // The second start follows the first one's unrecorded end: RESET.
            auto p = principal(mascara == 0 ? QStringList{} : QStringList{QStringLiteral("RESET")});
            const bool iniciou = p->Inicia();
            ::umask(antes);
            ASSERT_TRUE(iniciou);
        }
        // The repository levels may hold what the database server reads: never writable by
        // others; the mirrored folder is the agent's alone.
        const std::pair<QString, mode_t> pastas[] = {
            {QFileInfo(servidor_.repositorio).path(), 0755},
            {servidor_.repositorio, 0755},
            {servidor_.repositorio + QStringLiteral("/ARQUIVOS"), 0700},
        };
        // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky. A folder
        // with, say, setgid set therefore fails the exact comparison.
        for (const auto& [c, esperado] : pastas) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(c).constData(), &st), 0) << c.toStdString();
            EXPECT_EQ(st.st_mode & 07777, esperado) << c.toStdString();
        }
    }
}

// A refused handshake ends the start before any session is written or any user is named to the
// server.
TEST_F(PrincipalTest, AStartTheServerRefusesEndsBeforeAnything) {
    servidor_.aceita = false;
    auto p = principal();
    EXPECT_FALSE(p->Inicia());
    EXPECT_TRUE(p->encerrando());
    EXPECT_EQ(sessoes(), 0);
    EXPECT_TRUE(servidor_.usuarios.isEmpty());
}

// Cases: an unclosed session pinged 29 minutes ago refuses the start, while 30 minutes lets it go
// on. A closed session 5 minutes ago goes on. A ping 10 minutes in the future of the clock also
// refuses.
TEST_F(PrincipalTest, ThirtyMinuteRuleAgainstAnUnclosedSession) {
    const QDateTime ping(QDate(2026, 12, 1), QTime(10, 0, 0));
    const struct {
        int minutesLater;
        bool closed;
        bool goesOn;
    } cases[] = {{29, false, false}, {30, false, true}, {5, true, true}, {-10, false, false}};
    for (const auto& c : cases) {
        banco_.execute(QStringLiteral("delete from ACESSOS"));
        sessaoAnterior(ping, c.closed);
        // Resets the lock state so each case's result does not depend on the previous case.
        trava_.minha = false;
        // The clock is fixed at ping plus the case's minutes, for example 10:30 for the 30-minute
        // case, for as long as this iteration runs.
        const RelogioFixo relogio(ping.addSecs(c.minutesLater * 60));
        auto p = principal();
        const QString log = settings_.programPath(QStringLiteral("LOG_ViruvuRaz.txt"));
        // Only text appended after this length is checked, so messages from earlier cases cannot
        // satisfy the expectation.
        const qsizetype antes = t::readFile(log).size();
        EXPECT_EQ(p->Inicia(), c.goesOn) << c.minutesLater << " min, closed " << c.closed;
        EXPECT_EQ(p->encerrando(), !c.goesOn);
        EXPECT_EQ(sessoes(), c.goesOn ? 2 : 1) << c.minutesLater;
        // A refused start says why, and how to start anyway.
        const QString novo = t::readFile(log).mid(antes);
        EXPECT_EQ(novo.contains(QStringLiteral("30 minutos")) && novo.contains("RESET"), !c.goesOn)
            << novo.toStdString();
    }
}

// Two open, recent sessions would refuse the start. Upper-case RESET deletes them and records one
// new session. The lock is busy, yet the start succeeds without taking it.
TEST_F(PrincipalTest, ResetEmptiesTheSessionsAndSkipsTheInstanceTest) {
    const QDateTime agora = QDateTime::currentDateTime();
    sessaoAnterior(agora, false);
    sessaoAnterior(agora, false);
    trava_.ocupada = true;
    auto p = principal({QStringLiteral("RESET")});
    EXPECT_TRUE(p->Inicia());
    EXPECT_EQ(sessoes(), 1);
    EXPECT_FALSE(trava_.minha);
}

// Lower-case reset skips the instance test (busy lock, start succeeds) but leaves ACESSOS alone.
TEST_F(PrincipalTest, LowerCaseResetKeepsTheSessionsButStillSkipsTheInstanceTest) {
    trava_.ocupada = true;
    auto p = principal({QStringLiteral("reset")});
    EXPECT_TRUE(p->Inicia());
    EXPECT_EQ(sessoes(), 1);

    // With an unclosed, recent session the 30-minute rule still ends the start.
    auto q = principal({QStringLiteral("reset")});
    // q sees p's session, opened moments ago and never closed, so it refuses and adds no row.
    EXPECT_FALSE(q->Inicia());
    EXPECT_EQ(sessoes(), 1);
}

// With the lock held, Inicia throws the message, shows the same text through the UI and records no
// session.
TEST_F(PrincipalTest, ASecondInstanceIsRefusedWithTheMessage) {
    trava_.ocupada = true;
    auto p = principal();
    try {
        p->Inicia();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "O programa já está em execução.");
    }
    EXPECT_TRUE(p->encerrando());
    EXPECT_TRUE(ui_.mensagens.contains(QStringLiteral("O programa já está em execução.")));
    EXPECT_EQ(sessoes(), 0);
}

// Pointing at a database file that does not exist makes Inicia throw DbError after showing the
// message. That message starts with two spaces.
TEST_F(PrincipalTest, AnUnreachableConfigurationDatabaseEndsTheAgentAfterTheMessage) {
    servidor_.local = t::firebirdLocation(dir_ + QStringLiteral("/NAO_EXISTE.FDB"));
    auto p = principal();
    EXPECT_THROW(p->Inicia(), db::DbError);
    EXPECT_TRUE(p->encerrando());
    ASSERT_FALSE(ui_.mensagens.isEmpty());
    EXPECT_TRUE(ui_.mensagens.first().startsWith(
        QStringLiteral("  Não foi possível conectar com o banco de dados.")));
}

TEST_F(PrincipalTest, InHouseWorkstationsCloseInOrderOthersMustConfirm) {
    {
        // The surrounding spaces still match SUPORTE01, while the lower-case name below does not:
        // matching ignores outer spaces but not letter case.
        auto p = principal({}, QStringLiteral(" SUPORTE01 "));
        ASSERT_TRUE(p->Inicia());
        EXPECT_TRUE(p->EstacaoInterna());
        // On an in-house workstation Fecha closes without asking: it stops the monitor and writes
        // DATAFIM.
        EXPECT_TRUE(p->Fecha());
        EXPECT_TRUE(monitorParado_);
        EXPECT_TRUE(p->encerrando());
        EXPECT_FALSE(
            banco_.query(QStringLiteral("select DATAFIM from ACESSOS")).value(0, 0).isNull());
    }
    {
        // Another letter case is not in-house: headless, nobody confirms, nothing closes.
        auto p = principal({}, QStringLiteral("suporte01"));
        ASSERT_TRUE(p->Inicia());
        EXPECT_FALSE(p->EstacaoInterna());
        EXPECT_FALSE(p->Fecha());
        EXPECT_FALSE(p->encerrando());
        // The newest row is the second controller's session, because the first block's row is
        // already closed.
        EXPECT_TRUE(
            banco_.query(QStringLiteral("select first 1 DATAFIM from ACESSOS order by ID desc"))
                .value(0, 0)
                .isNull());
        // FechaEmOrdem closes without the confirmation that Fecha needed, filling DATAFIM.
        p->FechaEmOrdem();
        EXPECT_FALSE(
            banco_.query(QStringLiteral("select first 1 DATAFIM from ACESSOS order by ID desc"))
                .value(0, 0)
                .isNull());
    }
}

// The tray menu's commands wired to the controller itself: on an in-house workstation the
// settings command during a backup goes straight in (no busy balloon) and rebuilds the menu
// (systems reversed, "Reenviar backup"); the update check repeats the handshake; "Sair"
// closes in order.
TEST_F(PrincipalTest, TrayCommandsReachTheController) {
    // A second system, code 8, is added before the start so that both appear in the menus.
    banco_.execute(QStringLiteral(
        "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (8, 'Contábil', 1)"));
    t::writeFile(IniServidor(settings_.programFiles),
                 QStringLiteral("3=/bancos/GESTAO.FDB\n8=/bancos/CONTAB.FDB\n"));
    auto p = principal({}, QStringLiteral("SUPORTE01"));
    ASSERT_TRUE(p->Inicia());
    // Collects the tray captions of system entries only, in menu order.
    const auto sistemas = [this] {
        QStringList out;
        for (const ItemMenuBandeja& i : ui_.bandeja) {
            if (i.acao == ItemMenuBandeja::Acao::Sistema) {
                out << i.caption;
            }
        }
        return out;
    };
    QStringList lista;
    // The tray must list the systems in the same order as the visible records of CDS_SISTEMAS.
    for (const RegistroSistema& r : p->CDS_SISTEMAS().visible()) {
        lista << r.DESCRICAO;
    }
    ASSERT_EQ(lista.size(), 2);
    EXPECT_EQ(sistemas(), lista);
    using Acao = ItemMenuBandeja::Acao;
    ComandosBandeja comandos(p->contextoBandeja());
    {
        // FlagLigada keeps BackupEmAndamento on only for this block, so just the settings click
        // sees a running backup.
        const FlagLigada backup(p->Estado().BackupEmAndamento);
        comandos.clique(*p->PopupMenu().item(Acao::Configuracoes));
    }
    EXPECT_TRUE(ui_.baloes.isEmpty()) << ui_.baloes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(ui_.mensagens.contains(ComandosBandeja::TextoSemConfiguracoes));
    EXPECT_EQ(sistemas(), (QStringList{lista[1], lista[0]}));
    EXPECT_EQ(p->PopupMenu().item(Acao::ReenviarBackup)->caption,
              QStringLiteral("Reenviar backup"));

    // Counts handshakes so far; the update check must add exactly one.
    const int handshakes = servidor_.inicializacoes;
    comandos.clique(*p->PopupMenu().item(Acao::VerificarAtualizacoes));
    EXPECT_EQ(servidor_.inicializacoes, handshakes + 1);
    EXPECT_FALSE(p->encerrando());

    // "Sair" closes in order: it ends the controller, stops the monitor and writes DATAFIM for the
    // session.
    comandos.clique(*p->PopupMenu().item(Acao::Sair));
    EXPECT_TRUE(p->encerrando());
    EXPECT_TRUE(monitorParado_);
    EXPECT_FALSE(banco_.query(QStringLiteral("select DATAFIM from ACESSOS")).value(0, 0).isNull());
}
