// The safety backup through its driver against real parts: the tool and its message file
// fetched from the application-server simulator with fb_File (MD5-checked), the real gbak
// backing up a database of the harness's Firebird server, its output shown as it comes.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "support/SimulatorFixture.h"
#include "support/TestEnv.h"
#include "updater/SafetyBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace backupov;

namespace {

// Both names are handed to iniciaSimulador as its second argument when the fixture starts the
// simulator.
const QString Sal = QStringLiteral("sal-backup-seguranca");
const QString UsuarioRelogio = QStringLiteral("RELOGIO-BKP");
// These are the host's own gbak and Firebird 3.0 message file; serve copies them into the served
// folder, so the driver fetches and runs the real tool.
const QString GbakSistema = QStringLiteral("/usr/bin/gbak");
const QString MensagensSistema =
    QStringLiteral("/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg");

// Returns the permission bits, including setuid, setgid and sticky (mask 07777), or 0 when stat
// fails, so a missing file fails the 0700 or 0600 comparisons instead of aborting the test.
mode_t modoDe(const QString& caminho) {
    struct stat st {};
    if (::stat(QFile::encodeName(caminho).constData(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

class VisaoGravada : public VisaoBackupSeguranca {
public:
    QStringList linhas;
    int entregas = 0; // saidaLinhas calls while the tool ran
    // True only between inicioBackup and the summary or fimBackup, so entregas counts only
    // deliveries made while gbak was still running.
    bool rodando = false;
    QString resumo;
    bool sucesso = false;
    QString alvo;
    void inicioBackup(const QString& a) override {
        alvo = a;
        rodando = true;
    }
    void saidaLinhas(const QStringList& l) override {
        linhas += l;
        if (rodando) {
            ++entregas;
        }
    }
    void saidaResumo(bool s, const QString& t) override {
        rodando = false;
        sucesso = s;
        resumo = t;
        // The summary is appended to the recorded lines too, so the test sees it in the same
        // sequence the driver produced.
        linhas << t;
    }
    void fimBackup() override { rodando = false; }
};

class SafetyBackupItest : public test::SimuladorTest {
protected:
    void SetUp() override {
        // The folder must exist before raiz_ is built from pasta_ and before the simulator is
        // started with raiz_ as its files_root.
        criaPasta(QStringLiteral("seguranca"));
        // The served files.
        raiz_ = pasta_ + QStringLiteral("/servidor");
        // Requested files are resolved under PADRAO/ATUALIZADOR of the served root, which is where
        // serve places gbak and firebird.msg.
        QDir().mkpath(raiz_ + QStringLiteral("/PADRAO/ATUALIZADOR"));
        iniciaSimulador({{QStringLiteral("files_root"), raiz_}}, {Sal, UsuarioRelogio});
        settings_.pastaPrograma = pasta_ + QStringLiteral("/Orvane/Backup-OV");
        // The utilities folder is derived from this path with a space in it, so fetching, the 0700
        // mode and running the tool are all exercised on a spaced path.
        settings_.programFiles = pasta_ + QStringLiteral("/Arquivos de Programas");
        settings_.senhaBancos = test::firebirdPassword();
        criaCliente({.identidade = {QStringLiteral("PC-BKP"), QStringLiteral("DISCO1"),
                                    QStringLiteral("0000ABCD")}});

        // A database of the harness's server, with accented text.
        banco_ = pasta_ + QStringLiteral("/config bd.fdb");
        // Creates a fresh database with one row; the table name CONFIGURACOES later shows up in
        // gbak's verbose output, and the accented value must survive the backup.
        db::FbConnection c;
        db::FbConnectParams p;
        p.location = test::firebirdLocation(banco_);
        p.user = test::firebirdUser();
        p.password = test::firebirdPassword();
        c.setParams(p);
        c.createDatabase();
        c.execute(QStringLiteral("CREATE TABLE CONFIGURACOES (ID INTEGER, NOME VARCHAR(40))"));
        c.execute(QStringLiteral("INSERT INTO CONFIGURACOES VALUES (1, 'configuração')"));
        c.close();
    }

    void serve(const QString& origem, const QString& nome) {
        // A failed copy fails the test, but ASSERT_TRUE returns only from this helper, not from
        // the calling test.
        ASSERT_TRUE(QFile::copy(origem, raiz_ + QStringLiteral("/PADRAO/ATUALIZADOR/") + nome));
    }

    ResultadoBackupSeguranca executa(const QString& alvo, VisaoGravada& visao) {
        // Wires the driver to the fixture: fetches go through download_->fb_File and error dialogs
        // through cliente_->ShowMsg, so they land in ui_.mensagens.
        BackupSeguranca backup(
            PastaUtilitarios(settings_.programFiles), settings_.senhaBancos,
            [this](const QString& s, const QString& l) { return download_->fb_File(s, l, false); },
            [this](const QString& t, const QString& m, Avisos::Icone i, const QString& e) {
                cliente_->ShowMsg(t, m, i, e);
            },
            visao);
        // The database location gets a leading space, so the driver has to trim it before handing
        // it to gbak.
        return backup.Executa(QLatin1Char(' ') + test::firebirdLocation(banco_), alvo);
    }

    QString raiz_;
    QString banco_;
};

TEST_F(SafetyBackupItest, RealGbakBacksUpWithLiveOutput) {
    serve(GbakSistema, QStringLiteral("gbak"));
    serve(MensagensSistema, QStringLiteral("firebird.msg"));
    const QString alvo = pasta_ + QStringLiteral("/destino com brancos/cópia.fbk");
    QDir().mkpath(QFileInfo(alvo).absolutePath());
    VisaoGravada visao;
    // The target is padded with spaces, yet the checks below find the backup at the unpadded path.
    const ResultadoBackupSeguranca r = executa(QLatin1Char(' ') + alvo + QLatin1Char(' '), visao);

    EXPECT_TRUE(r.ferramentaObtida);
    EXPECT_TRUE(r.captura.sucesso()) << r.captura.erro.toStdString();
    EXPECT_TRUE(r.sucesso) << visao.linhas.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(visao.sucesso);
    EXPECT_EQ(visao.resumo, QStringLiteral("Back-up concluído com sucesso!"));
    // No dialog was raised, so both fetches and the run went through without an error message.
    EXPECT_TRUE(ui_.mensagens.isEmpty());
    // The output came in many small pieces while gbak ran, gbak's verbose lines among them.
    EXPECT_GT(visao.entregas, 5);
    EXPECT_TRUE(visao.linhas.filter(QStringLiteral("CONFIGURACOES")).size() >= 1);
    // The database password is supplied without ever appearing in the shown output.
    EXPECT_FALSE(visao.linhas.join(QLatin1Char('\n')).contains(test::firebirdPassword()));
    // The tool where it belongs, private; the backup private and not empty.
    const QString util = PastaUtilitarios(settings_.programFiles);
    // The fetched gbak is stored as gbak/gbak under the utilities folder, owner-only executable,
    // and firebird.msg sits directly beside that subfolder.
    EXPECT_EQ(modoDe(util + QStringLiteral("gbak/gbak")), 0700u);
    EXPECT_TRUE(QFileInfo::exists(util + QStringLiteral("firebird.msg")));
    EXPECT_GT(QFileInfo(alvo).size(), 0);
    EXPECT_EQ(modoDe(alvo), 0600u);
    // The start line first, the time line last.
    EXPECT_TRUE(visao.linhas.first().startsWith(QStringLiteral("Rotina de Back-up iniciada")));
    EXPECT_TRUE(visao.linhas.last().startsWith(QStringLiteral("Hora atual: ")));
}

TEST_F(SafetyBackupItest, GbakThatFailsIsReportedAsFailed) {
    serve(GbakSistema, QStringLiteral("gbak"));
    serve(MensagensSistema, QStringLiteral("firebird.msg"));
    // The parent folder is never created, so gbak cannot write the target and exits with a
    // non-zero code.
    const QString alvo = pasta_ + QStringLiteral("/pasta que não existe/cópia.fbk");
    VisaoGravada visao;
    const ResultadoBackupSeguranca r = executa(alvo, visao);
    EXPECT_TRUE(r.ferramentaObtida);
    EXPECT_FALSE(r.sucesso);
    EXPECT_TRUE(r.captura.terminou);
    EXPECT_NE(r.captura.codigo, 0);
    EXPECT_FALSE(visao.sucesso);
    EXPECT_EQ(visao.resumo, QStringLiteral("Erro ao concluir o back-up"));
    // gbak's own error, read through the fetched message file.
    EXPECT_FALSE(visao.linhas.filter(QStringLiteral("gbak: ERROR")).isEmpty())
        << visao.linhas.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(alvo));
}

TEST_F(SafetyBackupItest, MissingCompanionOnTheServerRunsNothing) {
    // Only gbak is served; the second fetch, for firebird.msg, fails, so the driver reports the
    // error and never starts the tool.
    serve(GbakSistema, QStringLiteral("gbak"));
    VisaoGravada visao;
    const QString alvo = pasta_ + QStringLiteral("/cópia.fbk");
    const ResultadoBackupSeguranca r = executa(alvo, visao);
    EXPECT_FALSE(r.ferramentaObtida);
    EXPECT_FALSE(r.sucesso);
    EXPECT_TRUE(visao.linhas.isEmpty());
    EXPECT_TRUE(visao.resumo.isEmpty());
    EXPECT_TRUE(ui_.mensagens.contains(
        QStringLiteral("Ocorreu um erro ao tentar executar o sistema de backup.")))
        << ui_.mensagens.join(QLatin1Char('|')).toStdString();
    EXPECT_FALSE(QFileInfo::exists(alvo));
}

} // namespace
