// The re-upload queue against the real servers: the headless agent sends a verified archive
// that did not arrive again by itself once its sftp server (a private one, stopped and
// started) is back, across a restart of the agent; `status` lists the queue and fails for an
// old archive that has not arrived; `resend` takes a queued archive out of the queue; the
// daily run's upload waits for the upload window.

#include "app/commands/CommandSite.h"
#include "backup/BackupRun.h"
#include "backup/UploadQueue.h"
#include "common/CodificaSenha.h"
#include "support/LoopbackPort.h"
#include "support/PrivateServer.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <functional>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

class FilaEnvioAgenteTest : public t::BackupUploadTest {
protected:
    void SetUp() override {
        t::BackupUploadTest::SetUp();
        // Short waits, no spread.
        QString ini = t::readFile(ini_);
        t::trocaChave(ini, QStringLiteral("Transferencia"), QStringLiteral("ReenvioEsperas"),
                      QStringLiteral("3s,5s"));
        t::trocaChave(ini, QStringLiteral("Transferencia"), QStringLiteral("ReenvioDispersaoPct"),
                      QStringLiteral("0"));
        t::writeFile(ini_, ini);
        banco_.execute(QStringLiteral(
            "UPDATE CONFIGURACOES SET ENVIARVIAFTP = 1, BACKUP_LOCAL = 0, TIPO_ENVIO_FTP = 1"));
    }

    void trocaIni(const QString& chave, const QString& valor) {
        QString ini = t::readFile(ini_);
        t::trocaChave(ini, QStringLiteral("Transferencia"), chave, valor);
        t::writeFile(ini_, ini);
    }

    // The daily run a few seconds after the agent's start.
    void agendaBackup(int segundos) {
        banco_.execute(
            QStringLiteral("UPDATE CONFIGURACOES SET BKPAUTOMATICO = 1, HORABKP = ?, DOM = 1, "
                           "SEG = 1, TER = 1, QUA = 1, QUI = 1, SEX = 1, SAB = 1"),
            {QTime::currentTime().addSecs(segundos).toString(QStringLiteral("HH:mm:ss"))});
    }

    // The sftp settings of the backup server: `porta`, and the private server's key when one
    // is given.
    void apontaSftp(int porta, const QString& chave = {}) {
        db::MySqlConnection c;
        central_.connect(c);
        c.execute(QStringLiteral("UPDATE bkp_config SET porta_Sftp = ? WHERE ID = 1"), {porta});
        if (!chave.isEmpty()) {
            // Both groups log in with the key of group arquivos.
            c.execute(QStringLiteral("UPDATE bkp_config SET chave_privada = ?"),
                      {CodificaSenha(chave)});
        }
    }

    QString filaArquivo() const { return dir_ + QStringLiteral("/programa/fila_envio.json"); }
    std::vector<EntradaFilaEnvio> fila() const { return LeFilaEnvio(filaArquivo()); }

    // The rows of `remoto` by their status (corrompido: 0 arrived, 2 failed).
    std::vector<int> statusDosRelatorios(const QString& remoto) {
        db::MySqlConnection c;
        central_.connect(c);
        const db::SqlResult r = c.query(
            QStringLiteral("SELECT corrompido FROM envio_autom WHERE nome_arquivo = ? ORDER BY id"),
            {remoto});
        std::vector<int> s;
        for (int i = 0; i < r.rowCount(); ++i) {
            s.push_back(r.value(i, 0).toInt());
        }
        std::sort(s.begin(), s.end());
        return s;
    }

    // Files under `pasta`, by name.
    static QStringList arquivosEm(const QString& pasta) {
        QStringList nomes;
        QDirIterator it(pasta, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            nomes << QFileInfo(it.next()).fileName();
        }
        return nomes;
    }

    bool espera(const std::function<bool()>& condicao, int prazoMs,
                t::AgenteEmExecucao* vivo = nullptr) {
        QDeadlineTimer prazo(prazoMs);
        while (!condicao()) {
            if (prazo.hasExpired() ||
                (vivo != nullptr && vivo->processo().state() != QProcess::Running)) {
                return false;
            }
            QThread::msleep(100);
        }
        return true;
    }

    QStringList agenteHeadless() const {
        return {QStringLiteral("--config"), ini_, QStringLiteral("--headless")};
    }

    // The double's release password of today.
    static QString senhaDoDia() {
        QString digitos = QDate::currentDate().toString(QStringLiteral("ddMMyyyy"));
        std::reverse(digitos.begin(), digitos.end());
        return QStringLiteral("OV") + digitos;
    }
};

} // namespace

// The backup server is down through the daily run and comes back a while later: the archive
// arrives with no operator, once, reported once with status 0 (beside the run's failed
// attempt's row), and the queue outlives a restart of the agent.
TEST_F(FilaEnvioAgenteTest, TheServerDownThroughTheDailyRunGetsTheArchiveByItselfWhenBack) {
    t::PrivateServer sftp(QStringLiteral("sshd"), 100);
    sftp.start();
    const QString chave =
        t::readFile(sftp.root() + QStringLiteral("/services/sshd/client/id_ed25519"));
    const QString raiz = QFileInfo(sftp.root() + QLatin1Char('/') +
                                   t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                             .canonicalFilePath();
    ASSERT_FALSE(raiz.isEmpty());
    QDir().mkpath(raiz + base_);
    QFile::setPermissions(raiz + base_, QFile::Permissions(0x7777));
    sftp.stop();
    apontaSftp(sftp.port(), chave);
    agendaBackup(4);

    {
        t::AgenteEmExecucao processo(agenteHeadless(), ambiente());
        // The run's attempt and one of the queue's failed.
        ASSERT_TRUE(espera(
            [this] {
                const std::vector<EntradaFilaEnvio> f = fila();
                return f.size() == 1 && f.front().tentativas >= 2;
            },
            240000, &processo))
            << log().toStdString();
        EXPECT_TRUE(log().contains(QStringLiteral("falhou na tentativa 2"))) << log().toStdString();
        processo.sinaliza(SIGTERM);
        ASSERT_TRUE(processo.terminou(30000)) << log().toStdString();
    }
    const std::vector<EntradaFilaEnvio> guardada = fila();
    ASSERT_EQ(guardada.size(), 1u);
    const EntradaFilaEnvio e = guardada.front();
    EXPECT_TRUE(QFileInfo::exists(e.arquivo));
    EXPECT_FALSE(e.ultimoErro.isEmpty());
    EXPECT_EQ(statusDosRelatorios(e.destino), std::vector<int>{2});
    EXPECT_EQ(agente({QStringLiteral("status")}).codigo, 1);

    // The server back, the agent started again: the archive arrives by itself.
    sftp.start();
    t::AgenteEmExecucao processo(agenteHeadless(), ambiente());
    ASSERT_TRUE(espera([this] { return fila().empty(); }, 120000, &processo))
        << log().toStdString();
    ASSERT_TRUE(espera([this, &e] { return statusDosRelatorios(e.destino).size() == 2; }, 30000))
        << log().toStdString();
    EXPECT_EQ(statusDosRelatorios(e.destino), (std::vector<int>{0, 2}));
    EXPECT_EQ(arquivosEm(raiz + base_), QStringList{e.destino});
    // In the run's dated folder, under its system and entity.
    const QString remoto = raiz + base_ +
                           QStringLiteral("/%1/%2/")
                               .arg(e.dataReferencia.date().year())
                               .arg(e.dataReferencia.date().month(), 2, 10, QLatin1Char('0')) +
                           e.sistema + QStringLiteral("/E1/") + e.destino;
    EXPECT_EQ(QFileInfo(remoto).size(), e.tamanho) << remoto.toStdString();
    EXPECT_TRUE(log().contains(e.arquivo + QStringLiteral(" chegou ao servidor")))
        << log().toStdString();
    EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/") + NomeLogExecucao(e.sistema))
                    .contains(QStringLiteral("Reenvio automático: o arquivo ") + e.arquivo));
    // Not kept at the run (BACKUP_LOCAL = 0): gone once it arrived.
    EXPECT_FALSE(QFileInfo::exists(e.arquivo));
    const Execucao status = agente({QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(status.codigo, 0) << status.saida.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(status.saida.toUtf8())
                    .object()
                    .value(QStringLiteral("upload_queue"))
                    .toArray()
                    .isEmpty());
    // Once: nothing more is sent.
    QThread::msleep(4000);
    EXPECT_EQ(statusDosRelatorios(e.destino), (std::vector<int>{0, 2}));
    processo.sinaliza(SIGTERM);
    EXPECT_TRUE(processo.terminou(30000));
}

// A one-off command's archive that did not arrive is queued; `status` lists it and fails
// once it is older than IdadeMaximaBackupHoras, even after a newer one arrived; `resend`
// delivers it and takes it out of the queue.
TEST_F(FilaEnvioAgenteTest, StatusListsTheQueueAndResendEmptiesIt) {
    // The window shut now, and for the daily run too: a command's upload still goes at once.
    const QTime abre = QTime::currentTime().addSecs(3 * 3600);
    trocaIni(QStringLiteral("JanelaEnvio"),
             abre.toString(QStringLiteral("HH:mm")) + QLatin1Char('-') +
                 abre.addSecs(3600).toString(QStringLiteral("HH:mm")));
    trocaIni(QStringLiteral("JanelaValeParaBackupDiario"), QStringLiteral("1"));
    const t::PortaLocal fechada(false);
    apontaSftp(fechada.porta());
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 1);
    std::vector<EntradaFilaEnvio> f = fila();
    ASSERT_EQ(f.size(), 1u);
    const QString arquivo = f.front().arquivo;
    EXPECT_TRUE(QFileInfo::exists(arquivo));
    EXPECT_EQ(f.front().tentativas, 1);
    EXPECT_EQ(statusDosRelatorios(f.front().destino), std::vector<int>{2});

    Execucao status = agente({QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(status.codigo, 1);
    QJsonArray lista = QJsonDocument::fromJson(status.saida.toUtf8())
                           .object()
                           .value(QStringLiteral("upload_queue"))
                           .toArray();
    ASSERT_EQ(lista.size(), 1) << status.saida.toStdString();
    const QJsonObject o = lista.at(0).toObject();
    EXPECT_EQ(o.value(QStringLiteral("archive")).toString(), arquivo);
    EXPECT_EQ(o.value(QStringLiteral("attempts")).toInt(), 1);
    EXPECT_FALSE(o.value(QStringLiteral("last_error")).toString().isEmpty());
    EXPECT_FALSE(o.value(QStringLiteral("queued_at")).toString().isEmpty());
    EXPECT_FALSE(o.value(QStringLiteral("next_attempt")).toString().isEmpty());

    // The queued archive's run made older than the limit; a newer run arrives.
    AlteraFilaEnvio(filaArquivo(), [](std::vector<EntradaFilaEnvio>& entradas) {
        entradas.front().quando = entradas.front().quando.addSecs(-30 * 3600);
        return true;
    });
    apontaSftp(t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta")).toInt());
    QThread::msleep(1100); // a name of its own
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0) << log().toStdString();
    ASSERT_EQ(fila().size(), 1u);
    status = agente({QStringLiteral("status")});
    EXPECT_EQ(status.codigo, 1) << status.saida.toStdString();
    EXPECT_TRUE(status.saida.contains(QStringLiteral("FILA  ") + arquivo))
        << status.saida.toStdString();

    // The operator's resend delivers it: out of the queue, status OK again.
    const Execucao reenvio =
        agente({QStringLiteral("resend"), arquivo}, (senhaDoDia() + QLatin1Char('\n')).toUtf8());
    ASSERT_EQ(reenvio.codigo, 0) << reenvio.erro.toStdString() << log().toStdString();
    EXPECT_TRUE(fila().empty());
    status = agente({QStringLiteral("status")});
    EXPECT_EQ(status.codigo, 0) << status.saida.toStdString();
}

// JanelaValeParaBackupDiario = 1 and the daily run outside the window: its upload is not
// tried (no row, nothing on the server), the archive waits in the queue while the window is
// shut, and goes by itself once it opens.
TEST_F(FilaEnvioAgenteTest, TheDailyRunOutsideTheWindowQueuesItsArchiveForTheWindow) {
    // A window that opens at the next whole minute at least 30 s away (room for the run and
    // a few of the queue's steps with it shut) and stays open an hour.
    const QTime agora = QTime::currentTime();
    QTime abre = QTime(agora.hour(), agora.minute()).addSecs(60);
    if (agora.secsTo(abre) < 30) {
        abre = abre.addSecs(60);
    }
    trocaIni(QStringLiteral("JanelaEnvio"),
             abre.toString(QStringLiteral("HH:mm")) + QLatin1Char('-') +
                 abre.addSecs(3600).toString(QStringLiteral("HH:mm")));
    trocaIni(QStringLiteral("JanelaValeParaBackupDiario"), QStringLiteral("1"));
    agendaBackup(4);
    t::AgenteEmExecucao processo(agenteHeadless(), ambiente());
    ASSERT_TRUE(espera([this] { return fila().size() == 1; }, 60000, &processo))
        << log().toStdString();
    const EntradaFilaEnvio e = fila().front();
    EXPECT_EQ(e.tentativas, 0);
    // The queue's step runs every second: several go by with the window shut.
    QThread::msleep(5000);
    ASSERT_LT(QTime::currentTime(), QTime(abre.hour(), abre.minute()));
    ASSERT_EQ(fila().size(), 1u);
    EXPECT_EQ(fila().front().tentativas, 0);
    EXPECT_TRUE(statusDosRelatorios(e.destino).empty());
    EXPECT_TRUE(arquivosEm(raizSftp_ + base_).isEmpty());
    EXPECT_TRUE(t::readFile(dir_ + QStringLiteral("/programa/") + NomeLogExecucao(e.sistema))
                    .contains(QStringLiteral("Fora da janela de envio")));

    // The window opens: it goes, once, reported with status 0.
    ASSERT_TRUE(espera([this] { return fila().empty(); }, 180000, &processo))
        << log().toStdString();
    EXPECT_GE(QTime::currentTime(), QTime(abre.hour(), abre.minute()));
    ASSERT_TRUE(espera([this, &e] { return !statusDosRelatorios(e.destino).empty(); }, 30000));
    EXPECT_EQ(statusDosRelatorios(e.destino), std::vector<int>{0});
    EXPECT_EQ(arquivosEm(raizSftp_ + base_), QStringList{e.destino});
    processo.sinaliza(SIGTERM);
    EXPECT_TRUE(processo.terminou(30000));
}
