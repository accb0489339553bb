// `backup-ov backup --system CODE` as a process: against the application-server
// simulator, the Firebird test server and a fresh central database.

#include "db/FirebirdClient.h"
#include "shell/ConfigStore.h"
#include "support/AppServerSim.h"
#include "support/CentralDb.h"
#include "support/ConfiguracaoAgente.h"
#include "support/TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <gtest/gtest.h>

using namespace backupov;
namespace t = backupov::test;

namespace {

struct Execucao {
    int codigo = -1;
    QString saida;
    QString erro;
};

class BackupCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("comando"));
        configDb_ = t::firebirdLocation(dir_ + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(configDb_, t::firebirdUser(), t::firebirdPassword());
        banco_.setParams(t::firebirdParams(configDb_));
        banco_.open();
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (3, 'Gestão', 1)"));
        banco_.execute(QStringLiteral(
            "INSERT INTO SISTEMAS (CODIGO, DESCRICAO, BACKUP) VALUES (4, 'Folha', 0)"));
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BACKUP_LOCAL = 1, ENVIARVIAFTP = 0, "
                           "ENTIDADEFTP = 'E1'"));

        gestao_ = dir_ + QStringLiteral("/bancos/GESTAO.FDB");
        QDir().mkpath(dir_ + QStringLiteral("/bancos"));
        db::FbConnection app;
        app.setParams(t::firebirdParams(t::firebirdLocation(gestao_)));
        app.createDatabase();
        app.execute(QStringLiteral(
            "CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(60))"));
        app.execute(QStringLiteral("INSERT INTO CLIENTES VALUES (1, 'Cliente')"));
        app.close();

        t::preencheConfigFtp(central_);

        simulador_ = std::make_unique<t::AppServerSim>(
            dir_, t::configuracaoSimulador(
                      {{QStringLiteral("database"), configDb_},
                       {QStringLiteral("repository"), dir_ + QStringLiteral("/repositorio")}}));

        const QString ini = t::configuracaoAgente(&central_, simulador_->port());
        ini_ = dir_ + QStringLiteral("/backup-ov.ini");
        t::writeFile(ini_, ini);
        t::writeFile(
            dir_ + QStringLiteral("/pf/Orvane/Utilitarios/path.ini"),
            QStringLiteral("[SISTEMA]\nIP=127.0.0.1\nPORTA=%1\nTCP=512\n").arg(simulador_->port()));
        t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                     QStringLiteral("3=%1\n4=%1\n").arg(t::firebirdLocation(gestao_)));
        QDir().mkpath(dir_ + QStringLiteral("/run"));
    }

    void TearDown() override {
        if (agente_ && agente_->state() != QProcess::NotRunning) {
            agente_->kill();
            agente_->waitForFinished(5000);
        }
    }

    QProcessEnvironment ambiente() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_ + QStringLiteral("/run"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_ + QStringLiteral("/xdg"));
        return env;
    }

    Execucao backup(const QString& codigo) {
        QProcess p;
        p.setProcessEnvironment(ambiente());
        p.start(QStringLiteral(BACKUPOV_EXECUTABLE),
                {QStringLiteral("--config"), ini_, QStringLiteral("backup"),
                 QStringLiteral("--system"), codigo});
        if (!p.waitForFinished(180000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString log() const {
        return t::readFile(dir_ + QStringLiteral("/programa/LOG_ViruvuRaz.txt"));
    }
    QStringList bkp() const {
        return QDir(dir_ + QStringLiteral("/bancos/BKP")).entryList(QDir::Files);
    }

    QString dir_;
    QString ini_;
    QString configDb_;
    QString gestao_;
    db::FbConnection banco_;
    t::CentralDb central_;
    std::unique_ptr<t::AppServerSim> simulador_;
    std::unique_ptr<QProcess> agente_;
};

} // namespace

TEST_F(BackupCommandTest, BacksUpTheSystemAndEndsWithZero) {
    const Execucao r = backup(QStringLiteral("3"));
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << r.saida.toStdString() << log().toStdString();
    // The run log came out as it went.
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Preparando para gerar o backup...")))
        << r.saida.toStdString();
    EXPECT_TRUE(r.saida.contains(QStringLiteral("Backup restaurado com sucesso.")));
    const QStringList arquivos = bkp();
    ASSERT_EQ(arquivos.size(), 1) << arquivos.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(arquivos[0].startsWith(QStringLiteral("GESTAO_")));
    EXPECT_TRUE(arquivos[0].endsWith(QStringLiteral(".FBK.zip")));
    EXPECT_TRUE(r.erro.contains(arquivos[0])) << r.erro.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir_ + QStringLiteral("/programa/log_GESTÃO.txt")) ||
                QFileInfo::exists(dir_ + QStringLiteral("/programa/log_Gestão.txt")))
        << QDir(dir_ + QStringLiteral("/programa"))
               .entryList()
               .join(QLatin1Char(' '))
               .toStdString();
    // A command records no session.
    EXPECT_EQ(banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt(), 0);
    EXPECT_FALSE(log().contains(t::firebirdPassword()));
    EXPECT_FALSE(r.saida.contains(t::firebirdPassword()));
}

TEST_F(BackupCommandTest, RefusesWhileTheAgentRuns) {
    agente_ = std::make_unique<QProcess>();
    agente_->setProcessEnvironment(ambiente());
    agente_->start(QStringLiteral(BACKUPOV_EXECUTABLE),
                   {QStringLiteral("--config"), ini_, QStringLiteral("--headless")});
    QDeadlineTimer prazo(60000);
    while (!log().contains(QStringLiteral("Agente em execução")) && !prazo.hasExpired() &&
           agente_->state() != QProcess::NotRunning) {
        agente_->waitForFinished(100);
    }
    ASSERT_TRUE(log().contains(QStringLiteral("Agente em execução"))) << log().toStdString();

    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("O programa já está em execução.")))
        << r.erro.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
}

TEST_F(BackupCommandTest, ACodeWithoutAVisibleSystemEndsWithTwo) {
    for (const char* codigo : {"4", "99"}) {
        const Execucao r = backup(QString::fromLatin1(codigo));
        EXPECT_EQ(r.codigo, 2) << codigo << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("nenhum sistema selecionado")))
            << r.erro.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir_ + QStringLiteral("/bancos/BKP")));
    const Execucao invalido = backup(QStringLiteral("três"));
    EXPECT_EQ(invalido.codigo, 2);
}

TEST_F(BackupCommandTest, AnUnreachableDatabaseEndsWithOne) {
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n").arg(
                     t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    const Execucao r = backup(QStringLiteral("3"));
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do GESTÃO")) ||
        r.saida.contains(QStringLiteral("Não foi possivel conectar com o banco do Gestão")))
        << r.saida.toStdString();
}
