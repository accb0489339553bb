// The system's stop (SIGTERM) at each stage of the headless agent's work, against the real
// servers: the start-up, the mirror's first pass, a backup run, an upload to a server that
// does not answer, a re-upload of the queue to such a server, and an update of the
// configuration database. Each ends the agent in
// order within seconds: exit code 0, the session's end recorded, nothing under a final
// name, a verified archive kept.

#include "app/commands/CommandSite.h"
#include "backup/UploadQueue.h"
#include "support/LoopbackPort.h"
#include "support/TcpRelay.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QThread>
#include <csignal>
#include <functional>

using namespace backupov;
namespace t = backupov::test;

namespace {

// How long the agent may take from the signal to its end.
constexpr int PrazoEncerramentoMs = 15000;

enum class Etapa { Inicio, PrimeiraPassagemEspelho, Backup, Envio, Reenvio, Atualizacao };

struct Caso {
    const char* nome;
    Etapa etapa;
};
void PrintTo(const Caso& c, std::ostream* os) {
    *os << c.nome;
}

class AgentStopTest : public t::BackupUploadTest, public ::testing::WithParamInterface<Caso> {
protected:
    // The daily run a few seconds after the agent's start.
    void agendaBackup(int segundos) {
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BKPAUTOMATICO = 1, HORABKP = ?, DOM = 1, "
                           "SEG = 1, TER = 1, QUA = 1, QUI = 1, SEX = 1, SAB = 1"),
            {QTime::currentTime().addSecs(segundos).toString(QStringLiteral("HH:mm:ss"))});
    }

    // A large folder for the mirror's first pass.
    void encheRepositorio() {
        const QString pasta = dir_ + QStringLiteral("/repositorio/ARQUIVOS");
        const QByteArray conteudo(2048, 'a');
        for (int p = 0; p < 100; ++p) {
            const QString sub = pasta + QStringLiteral("/p%1").arg(p);
            QDir().mkpath(sub);
            for (int i = 0; i < 300; ++i) {
                QFile f(sub + QStringLiteral("/a%1.txt").arg(i));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(conteudo + QByteArray::number(i));
            }
        }
    }

    // An update whose script inserts many rows one by one before the new version.
    void preparaAtualizacao() {
        const QString scripts = dir_ + QStringLiteral("/servidor/scripts36");
        t::writeFile(
            scripts + QStringLiteral("/ListaScript.txt"),
            QStringLiteral("# 2.0\r\n;0;CONFIGURACOES;VERSAO_BANCO;<;2;v2_linhas.sql;\r\n"));
        QString script = QStringLiteral(
            "CREATE TABLE LINHAS (ID INTEGER NOT NULL PRIMARY KEY, TEXTO VARCHAR(60));\nCOMMIT;\n");
        for (int i = 0; i < 60000; ++i) {
            script += QStringLiteral("INSERT INTO LINHAS VALUES (%1, 'linha %1');\n").arg(i);
        }
        script += QStringLiteral(
            "UPDATE CONFIGURACOES SET VERSAO_BANCO = '2', VERSAO_BANCO_CORRECAO = '0';\n");
        t::writeFile(scripts + QStringLiteral("/v2_linhas.sql"), script);
        simulador_->configura(
            {{QStringLiteral("versao_banco"), QStringLiteral("2.0")},
             {QStringLiteral("folders"), QJsonObject{{QStringLiteral("SCRIPTS\\S36"), scripts}}}});
    }

    // The upload's server stops answering once connected (a relay that drops what the
    // agent sends).
    void seguraEnvio() {
        relay_ = std::make_unique<t::RelayTcp>(
            t::setting(QStringLiteral("Sftp"), QStringLiteral("Host")),
            t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta")).toInt());
        relay_->segura(0);
        db::MySqlConnection c;
        central_.connect(c);
        c.execute(QStringLiteral("UPDATE bkp_config SET porta_Sftp = ? WHERE ID = 1"),
                  {relay_->porta()});
        banco_.execute(QStringLiteral(
            "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 1"));
    }

    // An archive in the re-upload queue (a `backup` command whose server refused it), due
    // a second after, and the server then stops answering.
    void enfileiraArquivo() {
        QString ini = t::readFile(ini_);
        t::trocaChave(ini, QStringLiteral("Transferencia"), QStringLiteral("ReenvioEsperas"),
                      QStringLiteral("1s"));
        t::writeFile(ini_, ini);
        {
            const t::PortaLocal fechada(false);
            db::MySqlConnection c;
            central_.connect(c);
            c.execute(QStringLiteral("UPDATE bkp_config SET porta_Sftp = ? WHERE ID = 1"),
                      {fechada.porta()});
            banco_.execute(QStringLiteral(
                "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 1"));
            ASSERT_EQ(backup(QStringLiteral("3")).codigo, 1);
        }
        ASSERT_EQ(fila().size(), 1u);
        seguraEnvio();
    }
    std::vector<EntradaFilaEnvio> fila() const {
        return LeFilaEnvio(dir_ + QStringLiteral("/programa/fila_envio.json"));
    }

    QStringList arquivosBkp(const QString& filtro) const {
        return QDir(dir_ + QStringLiteral("/bancos/BKP")).entryList({filtro}, QDir::Files);
    }

    int sessoes() {
        return banco_.query(QStringLiteral("select count(*) from ACESSOS")).value(0, 0).toInt();
    }
    bool ultimaSessaoFechada() {
        return !banco_.query(QStringLiteral("select first 1 DATAFIM from ACESSOS order by ID desc"))
                    .value(0, 0)
                    .isNull();
    }
    QString versao() {
        return banco_.query(QStringLiteral("select VERSAO_BANCO from CONFIGURACOES"))
            .value(0, 0)
            .toString()
            .trimmed();
    }

    std::unique_ptr<t::RelayTcp> relay_;
};

} // namespace

TEST_P(AgentStopTest, AStopAtEachStageEndsTheAgentInOrderWithinSeconds) {
    const Caso caso = GetParam();
    switch (caso.etapa) {
    case Etapa::Inicio:
        break;
    case Etapa::PrimeiraPassagemEspelho:
        encheRepositorio();
        break;
    case Etapa::Backup:
        aumentaGestao();
        agendaBackup(4);
        break;
    case Etapa::Envio:
        seguraEnvio();
        agendaBackup(4);
        break;
    case Etapa::Reenvio:
        enfileiraArquivo();
        break;
    case Etapa::Atualizacao:
        preparaAtualizacao();
        break;
    }
    const QString versaoAntes = versao();

    t::AgenteEmExecucao agente({QStringLiteral("--config"), ini_, QStringLiteral("--headless")},
                               ambiente());
    // The stage reached: the signal goes then.
    const std::function<bool()> chegou = [&]() -> bool {
        switch (caso.etapa) {
        case Etapa::Inicio:
            // The process runs its own code (the signals are its own from there on).
            return log().contains(QStringLiteral("Agente sem bandeja"));
        case Etapa::PrimeiraPassagemEspelho:
            // The session is recorded just before the monitor's first pass.
            return sessoes() > 0;
        case Etapa::Backup:
            return !arquivosBkp(QStringLiteral("*.FBK")).isEmpty();
        case Etapa::Envio:
            return !arquivosBkp(QStringLiteral("*.zip")).isEmpty() && relay_->ligacoes() > 0;
        case Etapa::Reenvio:
            return relay_->ligacoes() > 0;
        case Etapa::Atualizacao:
            // The script's table is committed before its rows.
            return banco_
                       .query(QStringLiteral("select count(*) from RDB$RELATIONS where "
                                             "RDB$RELATION_NAME = 'LINHAS'"))
                       .value(0, 0)
                       .toInt() > 0;
        }
        return false;
    };
    QDeadlineTimer prazo(180000);
    while (!chegou()) {
        ASSERT_FALSE(prazo.hasExpired()) << "stage not reached\n" << log().toStdString();
        ASSERT_EQ(agente.processo().state(), QProcess::Running)
            << agente.erro().toStdString() << log().toStdString();
        QThread::msleep(20);
    }
    const bool iniciou = log().contains(QStringLiteral("Agente em execução"));
    QElapsedTimer relogio;
    relogio.start();
    agente.sinaliza(SIGTERM);
    ASSERT_TRUE(agente.terminou(PrazoEncerramentoMs + 30000))
        << "still running " << relogio.elapsed() << " ms after SIGTERM\n"
        << log().toStdString();
    const qint64 ms = relogio.elapsed();
    std::cout << caso.nome << ": ended " << ms << " ms after SIGTERM\n";
    EXPECT_LT(ms, PrazoEncerramentoMs);
    EXPECT_EQ(agente.codigo(), 0) << agente.erro().toStdString() << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("por sinal do sistema"))) << log().toStdString();
    // Not the configuration database's hint of a dead connection.
    EXPECT_FALSE(log().contains(QStringLiteral("Verifique o caminho"))) << log().toStdString();
    if (sessoes() > 0) {
        EXPECT_TRUE(ultimaSessaoFechada()) << log().toStdString();
    }
    // Nothing under an archive's final name that is not whole: no archive at all while
    // the run had not finished it, the verified one kept when its upload was cut.
    switch (caso.etapa) {
    case Etapa::PrimeiraPassagemEspelho:
        EXPECT_FALSE(iniciou) << "the first pass ended before the stop";
        break;
    case Etapa::Backup:
        EXPECT_TRUE(arquivosBkp(QStringLiteral("*.zip")).isEmpty())
            << arquivosBkp(QStringLiteral("*")).join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(relatorios().rowCount(), 0);
        break;
    case Etapa::Envio: {
        EXPECT_EQ(arquivosBkp(QStringLiteral("*.zip")).size(), 1);
        QDirIterator it(raizSftp_ + base_, QDir::Files, QDirIterator::Subdirectories);
        EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
        break;
    }
    case Etapa::Reenvio: {
        // Still queued, the cut attempt not counted, nothing on the server.
        const std::vector<EntradaFilaEnvio> f = fila();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f.front().tentativas, 1);
        EXPECT_TRUE(QFileInfo::exists(f.front().arquivo));
        QDirIterator it(raizSftp_ + base_, QDir::Files, QDirIterator::Subdirectories);
        EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
        break;
    }
    case Etapa::Atualizacao:
        EXPECT_EQ(versao(), versaoAntes);
        break;
    case Etapa::Inicio:
        break;
    }
    // The next start is not refused by the thirty-minute rule (without the large folder,
    // whose first sending is long).
    QDir(dir_ + QStringLiteral("/repositorio/ARQUIVOS")).removeRecursively();
    if (caso.etapa == Etapa::Atualizacao) {
        return; // an update cut half-way is the next start's to recover
    }
    const auto execucoes = [this] { return log().count(QStringLiteral("Agente em execução")); };
    const qsizetype antes = execucoes();
    t::AgenteEmExecucao seguinte({QStringLiteral("--config"), ini_, QStringLiteral("--headless")},
                                 ambiente());
    QDeadlineTimer prazoSeguinte(180000);
    while (execucoes() == antes) {
        ASSERT_FALSE(prazoSeguinte.hasExpired()) << log().toStdString();
        ASSERT_EQ(seguinte.processo().state(), QProcess::Running) << log().toStdString();
        QThread::msleep(20);
    }
    seguinte.sinaliza(SIGTERM);
    ASSERT_TRUE(seguinte.terminou(PrazoEncerramentoMs)) << log().toStdString();
    EXPECT_EQ(seguinte.codigo(), 0);
    EXPECT_TRUE(ultimaSessaoFechada());
}

INSTANTIATE_TEST_SUITE_P(
    Etapas, AgentStopTest,
    ::testing::Values(Caso{"Inicio", Etapa::Inicio},
                      Caso{"PrimeiraPassagemEspelho", Etapa::PrimeiraPassagemEspelho},
                      Caso{"Backup", Etapa::Backup}, Caso{"Envio", Etapa::Envio},
                      Caso{"Reenvio", Etapa::Reenvio}, Caso{"Atualizacao", Etapa::Atualizacao}),
    [](const ::testing::TestParamInfo<Caso>& i) { return std::string(i.param.nome); });
