// `backup-ov restore` against the real Firebird test server: the window's engine without
// a window, its output and its exit codes.

#include "support/AgentConfig.h"
#include "support/AgentProcess.h"
#include "support/SampleBackup.h"
#include "support/TestEnv.h"

#include <QFileInfo>
#include <gtest/gtest.h>

namespace t = backupov::test;

namespace {

class RestoreCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("restore-cmd"));
        backup_ = t::criaBackupAmostra(dir_, 200);
        escreveConfiguracao(t::firebirdPassword());
    }

    void escreveConfiguracao(const QString& senhaRestauracao) {
        QString ini = t::configuracaoAgente(nullptr, 0);
        t::trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("SenhaRestauracao"),
                      senhaRestauracao);
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, ini);
    }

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
    ASSERT_EQ(r.codigo, 0) << r.saida.toStdString() << r.erro.toStdString();
    EXPECT_EQ(t::conteudoAmostra(destino).toStdString(), "200/19900");
    EXPECT_TRUE(r.saida.startsWith(QStringLiteral("Preparando para restaurar o backup...\n")));
    EXPECT_TRUE(r.saida.contains(QStringLiteral("LINHAS")));
    EXPECT_TRUE(r.saida.endsWith(QStringLiteral("***************** FIM *****************\n\n\n"
                                                "Backup restaurado com sucesso.\n")));
    EXPECT_EQ(r.erro, QStringLiteral("Backup restaurado com sucesso!\n"));
    EXPECT_FALSE((r.saida + r.erro).contains(t::firebirdPassword()));
}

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
        EXPECT_FALSE(QFileInfo::exists(destino));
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
