// `backup-ov restore` against the real Firebird test server: the window's engine without
// a window, its output and its exit codes.

#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/SampleBackup.h"
#include "support/TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace t = backupov::test;

namespace {

// Fixture for the `restore` command: each test gets its own scratch folder, a sample backup made
// with 200 rows, and a settings file whose [Firebird] SenhaRestauracao is the test server's
// password. Tests then call restore() with only the command's own arguments.
class RestoreCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("restore-cmd"));
        // The expected "200/19900" below matches 200 rows whose values sum to 0+1+…+199 =
        // 199·200/2; the three-row database checked later gives "3/3" the same way.
        backup_ = t::criaBackupAmostra(dir_, 200);
        escreveConfiguracao(t::firebirdPassword());
    }

    // Writing again replaces the whole settings file, so a test can call this after SetUp to
    // change the restore password, as the administrator-password test does.
    void escreveConfiguracao(const QString& senhaRestauracao) {
        QString ini = t::configuracaoAgente(nullptr, 0);
        t::trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("SenhaRestauracao"),
                      senhaRestauracao);
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, ini);
    }

    // The settings file and the subcommand always come first, so every case runs against ini_ and
    // differs only in its restore arguments.
    t::Execucao restore(const QStringList& args) {
        return t::executaAgente(
            QStringList{QStringLiteral("--config"), ini_, QStringLiteral("restore")} + args);
    }

    QString dir_;
    QString backup_;
    QString ini_;
};

} // namespace

TEST_F(RestoreCommand, RestoresOnTheDefaultServerAndPrintsTheServersLines) {
    const QString destino = dir_ + QStringLiteral("/restaurado.fdb");
    // Without --servidor: the loopback address and [Firebird] PortaPadrao.
    const t::Execucao r =
        restore({QStringLiteral("--origem"), backup_, QStringLiteral("--destino"), destino});
    // ASSERT rather than EXPECT: without exit 0 the destination may not exist, and the checks that
    // follow would only add noise.
    ASSERT_EQ(r.codigo, 0) << r.saida.toStdString() << r.erro.toStdString();
    EXPECT_EQ(t::conteudoAmostra(destino).toStdString(), "200/19900");
    EXPECT_TRUE(r.saida.startsWith(QStringLiteral("Preparando para restaurar o backup...\n")));
    EXPECT_TRUE(r.saida.contains(QStringLiteral("LINHAS")));
    EXPECT_TRUE(r.saida.endsWith(QStringLiteral("***************** FIM *****************\n\n\n"
                                                "Backup restaurado com sucesso.\n")));
    EXPECT_EQ(r.erro, QStringLiteral("Backup restaurado com sucesso!\n"));
    // The password must not appear on either stream, including the server's echoed lines.
    EXPECT_FALSE((r.saida + r.erro).contains(t::firebirdPassword()));
}

// Exit 2 marks arguments refused before the server is reached; exit 1 marks a restore the server
// started and failed. The cases share one destination path, so a file left by any case would also
// fail the cases after it.
TEST_F(RestoreCommand, ExitCodesOfRefusedArgumentsAndFailedRestores) {
    const QString danificado = t::backupDanificado(backup_);
    const QString servidor = t::firebirdServer();
    const QString destino = dir_ + QStringLiteral("/d.fdb");
    struct Caso {
        const char* nome;
        QStringList args;
        int codigo;
        const char* erro; // in standard error
    };
    const std::vector<Caso> casos = {
        {"blank server",
         {"--servidor", "  ", "--origem", backup_, "--destino", destino},
         2,
         "Preencha o Servidor!!"},
        {"blank origin",
         {"--servidor", servidor, "--origem", " ", "--destino", destino},
         2,
         "Preencha o Local de origem!!"},
        {"no destination",
         {"--servidor", servidor, "--origem", backup_},
         2,
         "Preencha o Local de Destino!!"},
        {"option without value", {"--origem", backup_, "--destino"}, 2, "precisa de um valor"},
        {"stray argument",
         {"--origem", backup_, "--destino", destino, "x"},
         2,
         "argumento desconhecido: x"},
        {"damaged backup",
         {"--servidor", servidor, "--origem", danificado, "--destino", destino},
         1,
         "Verifique o servidor e a porta do Firebird!!"},
        {"destination the server cannot write",
         {"--servidor", servidor, "--origem", backup_, "--destino", "/proc/x.fdb"},
         1,
         "Ocorreu um erro com a conexão com o Banco,"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const t::Execucao r = restore(c.args);
        EXPECT_EQ(r.codigo, c.codigo) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.erro))) << r.erro.toStdString();
        // No case, refused or failed, may leave a database at the destination.
        EXPECT_FALSE(QFileInfo::exists(destino));
        // Only a run that reached the server prints to standard output, and it still closes with
        // the banner; a refused run prints nothing there.
        if (c.codigo == 1) {
            // The server's output up to the failure and the closing banner.
            EXPECT_TRUE(
                r.saida.endsWith(QStringLiteral("\n***************** FIM *****************\n")))
                << r.saida.toStdString();
        } else {
            EXPECT_TRUE(r.saida.isEmpty()) << r.saida.toStdString();
        }
    }
}

// A wrong password in the settings, with everything else valid, must fail with exit 1, which shows
// the command takes the administrator password from the settings file. The wrong password is never
// echoed either.
TEST_F(RestoreCommand, TheAdministratorPasswordComesFromTheSettings) {
    escreveConfiguracao(QStringLiteral("outra-senha-errada"));
    const QString destino = dir_ + QStringLiteral("/x.fdb");
    const t::Execucao r =
        restore({QStringLiteral("--servidor"), t::firebirdServer(), QStringLiteral("--origem"),
                 backup_, QStringLiteral("--destino"), destino});
    EXPECT_EQ(r.codigo, 1);
    EXPECT_FALSE(QFileInfo::exists(destino));
    EXPECT_FALSE((r.saida + r.erro).contains(QStringLiteral("outra-senha-errada")));
}

// The restore replaces only what is a Firebird database already (its header page: the
// page type and the on-disk structure's version), as the harness's Firebird 3 server makes
// one, or makes a new one where there is no file. Any other destination, a link, and an
// origin that is not a regular file are refused before the server is asked (the window's
// checks, exit 2), and the file stays as it was.
TEST_F(RestoreCommand, OnlyAFirebirdDatabaseIsReplacedAndTheOriginMustBeARegularFile) {
    const QString pasta = dir_ + QStringLiteral("/casos/");
    QDir().mkpath(pasta);
    const QString texto = pasta + QStringLiteral("notas.txt");
    t::writeFile(texto, QByteArray("contas a pagar\n").repeated(200));
    const QString banco = pasta + QStringLiteral("existente.fdb");
    t::criaBancoAmostra(banco, 3);
    // Returns the link's path whatever QFile::link reports; the case that uses it then checks the
    // refusal.
    const auto link = [&](const QString& alvo, const QString& nome) {
        QFile::link(alvo, pasta + nome);
        return pasta + nome;
    };
    // EXPECT rather than ASSERT, since ASSERT cannot return from a lambda that yields a value; a
    // failed mkfifo is recorded and the case still runs.
    const auto fifo = [&](const QString& nome) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(pasta + nome).constData(), 0600), 0);
        return pasta + nome;
    };
    // Yields an empty array when the file cannot be opened or read, so the before-and-after
    // comparison is of hex digests only when both reads succeed.
    const auto md5 = [](const QString& arquivo) {
        QFile f(arquivo);
        QCryptographicHash h(QCryptographicHash::Md5);
        return f.open(QIODevice::ReadOnly) && h.addData(&f) ? h.result().toHex() : QByteArray();
    };
    const QByteArray md5Texto = md5(texto);
    const QByteArray md5Banco = md5(banco);
    t::writeFile(pasta + QStringLiteral("vazio.fdb"), QByteArray());
    // 1024 bytes of 0x01: a file long enough to hold a page but whose first page is not a database
    // header.
    t::writeFile(pasta + QStringLiteral("curto.fdb"), QByteArray(1024, '\x01'));
    QDir().mkpath(pasta + QStringLiteral("pasta.fdb"));

    struct Caso {
        const char* nome;
        QString origem, destino;
        const char* motivo; // in standard error
    };
    // The link and fifo lambdas run while this vector is built, so every link and FIFO exists
    // before the first restore.
    const std::vector<Caso> casos = {
        {"a text file", backup_, texto, "não é um banco de dados Firebird"},
        {"an empty file", backup_, pasta + QStringLiteral("vazio.fdb"),
         "não é um banco de dados Firebird"},
        {"a page that is not a header", backup_, pasta + QStringLiteral("curto.fdb"),
         "não é um banco de dados Firebird"},
        {"a folder", backup_, pasta + QStringLiteral("pasta.fdb"), "é uma pasta"},
        {"a link to a text file", backup_, link(texto, QStringLiteral("l1.fdb")),
         "é um link simbólico"},
        {"a link to a database", backup_, link(banco, QStringLiteral("l2.fdb")),
         "é um link simbólico"},
        {"a link to nothing yet", backup_,
         link(pasta + QStringLiteral("novo.fdb"), QStringLiteral("l3.fdb")), "é um link simbólico"},
        {"a FIFO as destination", backup_, fifo(QStringLiteral("f1.fdb")), "é um FIFO"},
        {"a FIFO as origin", fifo(QStringLiteral("f2.fbk")), pasta + QStringLiteral("d.fdb"),
         "é um FIFO"},
        {"a folder as origin", pasta + QStringLiteral("pasta.fdb"), pasta + QStringLiteral("d.fdb"),
         "é uma pasta"},
    };
    // Each case omits --servidor, so only the checks made before the server is asked can end it
    // with exit 2.
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        QElapsedTimer tempo;
        tempo.start();
        const t::Execucao r =
            restore({QStringLiteral("--origem"), c.origem, QStringLiteral("--destino"), c.destino});
        EXPECT_EQ(r.codigo, 2) << r.erro.toStdString();
        // Opening a FIFO for reading blocks until a writer appears, so this bound catches a run
        // that opened the FIFO instead of refusing it.
        EXPECT_LT(tempo.elapsed(), 30000);
        EXPECT_TRUE(r.erro.startsWith(QStringLiteral("Atenção!! "))) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.motivo))) << r.erro.toStdString();
        EXPECT_TRUE(r.saida.isEmpty()) << r.saida.toStdString();
    }
    // After all the refusals, each target is byte-for-byte and row-for-row as it was, the empty
    // file is still empty, and nothing was created through the dangling link or at the origin
    // cases' destination.
    EXPECT_EQ(md5(texto), md5Texto);
    EXPECT_EQ(md5(banco), md5Banco);
    EXPECT_EQ(t::conteudoAmostra(banco).toStdString(), "3/3");
    EXPECT_EQ(QFileInfo(pasta + QStringLiteral("vazio.fdb")).size(), 0);
    EXPECT_FALSE(QFileInfo::exists(pasta + QStringLiteral("novo.fdb")));
    EXPECT_FALSE(QFileInfo::exists(pasta + QStringLiteral("d.fdb")));

    // The database the harness's server made is replaced.
    const t::Execucao r =
        restore({QStringLiteral("--origem"), backup_, QStringLiteral("--destino"), banco});
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString();
    EXPECT_EQ(t::conteudoAmostra(banco).toStdString(), "200/19900");
}
