// The operator's restore against the real Firebird test server: the output it streams,
// the replace of an existing database, and the inputs the server refuses.

#include "backup/RestauraBanco.h"
#include "support/SampleBackup.h"
#include "support/TestEnv.h"

#include <QFileInfo>
#include <QStringList>
#include <gtest/gtest.h>

namespace t = backupov::test;
using backupov::PedidoRestauracao;
using backupov::RestauraBanco;

namespace {

class RestauraBancoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("restaura"));
        backup_ = t::criaBackupAmostra(dir_, 500);
        original_ = t::conteudoAmostra(dir_ + QStringLiteral("/origem.fdb"));
        ASSERT_EQ(original_.toStdString(), "500/124750");
    }

    bool restaura(const QString& origem, const QString& destino,
                  const QString& senha = t::firebirdPassword(),
                  const QString& servidor = t::firebirdServer()) {
        linhas_.clear();
        RestauraBanco::Saida saida;
        saida.adicionaLinha = [this](const QString& l) { linhas_ << l; };
        saida.processaMensagens = [this] { ++pausas_; };
        return engine_.Restaura(PedidoRestauracao{servidor, origem, destino}, senha, saida);
    }

    QString dir_;
    QString backup_;
    QString original_;
    RestauraBanco engine_;
    QStringList linhas_;
    int pausas_ = 0;
};

const QString Inicio = QStringLiteral("***************** INICIO *****************");
const QString Fim = QStringLiteral("***************** FIM *****************");

} // namespace

TEST_F(RestauraBancoTest, AGoodBackupRestoresWithTheServersLinesBetweenTheBanners) {
    const QString destino = dir_ + QStringLiteral("/novo.fdb");
    ASSERT_TRUE(restaura(backup_, destino)) << engine_.erro().toStdString();
    EXPECT_EQ(t::conteudoAmostra(destino), original_);

    ASSERT_GT(linhas_.size(), 15);
    EXPECT_EQ(linhas_.mid(0, 5),
              (QStringList{QStringLiteral("Preparando para restaurar o backup..."), QString(),
                           QString(), Inicio, QString()}));
    EXPECT_EQ(linhas_.mid(linhas_.size() - 5),
              (QStringList{QString(), Fim, QString(), QString(),
                           QStringLiteral("Backup restaurado com sucesso.")}));
    // The server's verbose output came in between, table by table.
    const QStringList servidor = linhas_.mid(5, linhas_.size() - 10);
    EXPECT_GT(servidor.size(), 5);
    EXPECT_TRUE(servidor.join(QLatin1Char('\n')).contains(QStringLiteral("LINHAS")));
    // Pending events ran between lines.
    EXPECT_GE(pausas_, servidor.size());
    for (const QString& l : linhas_) {
        EXPECT_FALSE(l.contains(t::firebirdPassword())) << l.toStdString();
    }
}

TEST_F(RestauraBancoTest, AnExistingDestinationIsReplacedWithoutAQuestion) {
    const QString destino = dir_ + QStringLiteral("/existente.fdb");
    t::criaBancoAmostra(destino, 3);
    ASSERT_EQ(t::conteudoAmostra(destino).toStdString(), "3/3");
    ASSERT_TRUE(restaura(backup_, destino)) << engine_.erro().toStdString();
    EXPECT_EQ(t::conteudoAmostra(destino), original_);
    // And again over the result: the restore can be repeated.
    ASSERT_TRUE(restaura(backup_, destino)) << engine_.erro().toStdString();
    EXPECT_EQ(t::conteudoAmostra(destino), original_);
}

TEST_F(RestauraBancoTest, RefusedInputsFailWithTheLogClosedAndNothingLeftBehind) {
    const QString naoBackup = dir_ + QStringLiteral("/texto.fbk");
    t::writeFile(naoBackup, QByteArray("isto não é um backup do Firebird\n").repeated(200));
    const QString danificado = t::backupDanificado(backup_);
    const QString fechado = QStringLiteral("127.0.0.1/%1").arg(t::portaFechada());
    struct Caso {
        const char* nome;
        QString origem;
        QString destino;
        QString senha;
        QString servidor;
    };
    const QString senha = t::firebirdPassword();
    const QString servidor = t::firebirdServer();
    const std::vector<Caso> casos = {
        {"damaged backup", danificado, dir_ + QStringLiteral("/d1.fdb"), senha, servidor},
        {"not a backup", naoBackup, dir_ + QStringLiteral("/d2.fdb"), senha, servidor},
        {"missing backup", dir_ + QStringLiteral("/nao-existe.fbk"),
         dir_ + QStringLiteral("/d3.fdb"), senha, servidor},
        {"destination folder missing", backup_, dir_ + QStringLiteral("/nao/existe/d4.fdb"), senha,
         servidor},
        {"destination the server cannot write", backup_, QStringLiteral("/proc/d5.fdb"), senha,
         servidor},
        {"wrong password", backup_, dir_ + QStringLiteral("/d6.fdb"), QStringLiteral("nao-e-esta"),
         servidor},
        {"no server on the port", backup_, dir_ + QStringLiteral("/d7.fdb"), senha, fechado},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_FALSE(restaura(c.origem, c.destino, c.senha, c.servidor));
        EXPECT_FALSE(engine_.erro().isEmpty());
        ASSERT_GE(linhas_.size(), 3);
        EXPECT_EQ(linhas_.first(), QStringLiteral("Preparando para restaurar o backup..."));
        EXPECT_EQ(linhas_.mid(linhas_.size() - 2), (QStringList{QString(), Fim}));
        if (c.origem == danificado) {
            // The server's failure can come before its last lines: they still reach the
            // log (a first query that failed used to drop them).
            EXPECT_GT(linhas_.size(), 15) << linhas_.join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_FALSE(linhas_.contains(QStringLiteral("Backup restaurado com sucesso.")));
        EXPECT_FALSE(QFileInfo::exists(c.destino)) << c.destino.toStdString();
        EXPECT_FALSE(engine_.erro().contains(senha));
    }
    // The database the backup was taken from is untouched by all of it.
    EXPECT_EQ(t::conteudoAmostra(dir_ + QStringLiteral("/origem.fdb")), original_);
}
