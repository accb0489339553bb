// The upload driver against the harness FTP server: the dated folder tree, the bytes that
// land, the progress, an archive that replaces one of the same name, and the failures;
// against both kinds, a link cut or a server gone, killed or frozen in the middle of the
// transfer.

#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/PrivateServer.h"
#include "support/RecordingUi.h"
#include "support/TcpRelay.h"
#include "support/TestEnv.h"
#include "transfer/RemoteServer.h"
#include "transfer/UploadDriver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

QByteArray md5(const QString& arquivo) {
    QFile f(arquivo);
    QCryptographicHash h(QCryptographicHash::Md5);
    return f.open(QIODevice::ReadOnly) && h.addData(&f) ? h.result().toHex() : QByteArray();
}

class UploadFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The run's busy flag is set when its upload starts, and its reference date.
        estado_.BackupEmAndamento.liga();
        estado_.defineDataReferencia(QDateTime(QDate(2020, 3, 5), QTime(0, 0)));
        dir_ = t::scratchDir(QStringLiteral("upload-ftp"));
        ProgramLog::setFolder(dir_);
        settings_.pastaPrograma = dir_;
        raiz_ = t::testRoot() + QLatin1Char('/') +
                t::setting(QStringLiteral("Ftp"), QStringLiteral("Raiz"));
        base_ = QStringLiteral("/bkp-") + QFileInfo(dir_).fileName();
        config_.banco.conexaoPassiva = true;
        config_.banco.host = t::setting(QStringLiteral("Ftp"), QStringLiteral("Host"));
        config_.banco.porta = t::setting(QStringLiteral("Ftp"), QStringLiteral("Porta"));
        config_.banco.usuario = t::setting(QStringLiteral("Ftp"), QStringLiteral("Usuario"));
        config_.banco.senha = t::setting(QStringLiteral("Ftp"), QStringLiteral("Senha"));
        config_.banco.caminho = base_;
        arquivo_ = dir_ + QStringLiteral("/X_FBK.zip");
        QByteArray dados;
        for (int i = 0; i < 3 * 1024 * 1024 / 16; ++i) {
            dados += QByteArray::number(i * 7919 % 1000003).rightJustified(16, '0');
        }
        t::writeFile(arquivo_, dados);
    }

    TFrm_Progress::Contexto contexto() {
        return {.settings = settings_,
                .avisos = ui_,
                .andamento = ui_,
                .config = config_,
                .GetConfigFTP = [this] { ++recargas_; },
                .estado = estado_,
                .memo = [this](const QString& l) { memo_ << l; },
                .pausaConexao = std::chrono::milliseconds(0)};
    }

    QString logPrograma() const { return t::readFile(dir_ + QStringLiteral("/LOG_ViruvuRaz.txt")); }

    QString dir_, raiz_, base_, arquivo_;
    AgentSettings settings_;
    t::UiDeTeste ui_;
    ConfigFtp config_;
    int recargas_ = 0;
    EstadoExecucao estado_;
    QStringList memo_;
};

} // namespace

TEST_F(UploadFtpTest, TheArchiveLandsInTheDatedFolderTree) {
    for (const bool passivo : {true, false}) {
        SCOPED_TRACE(passivo ? "passive" : "active");
        config_.banco.conexaoPassiva = passivo;
        TFrm_Progress janela(contexto());
        estado_.BackupEmAndamento.liga();
        ASSERT_TRUE(janela.FtpUpload(QStringLiteral("Contabilidade"), QStringLiteral("E 1"),
                                     QStringLiteral("X_5_3_2020__9_7_3_FBK.zip"), arquivo_, 0))
            << logPrograma().toStdString();
        const QString remoto =
            raiz_ + base_ + QStringLiteral("/2020/03/Contabilidade/E 1/X_5_3_2020__9_7_3_FBK.zip");
        EXPECT_EQ(md5(remoto), md5(arquivo_));
        EXPECT_FALSE(estado_.BackupEmAndamento);
        EXPECT_FALSE(estado_.FalhaEnvio);
        EXPECT_EQ(memo_.last(), QStringLiteral("Fim do envio"));
        EXPECT_EQ(ui_.posicaoEnvio, QFileInfo(arquivo_).size());
        EXPECT_EQ(ui_.maximoEnvio, QFileInfo(arquivo_).size());
        ASSERT_FALSE(ui_.contadores.isEmpty());
        EXPECT_EQ(ui_.contadores.last(),
                  QStringLiteral("Transferindo: %1/kb.").arg(QFileInfo(arquivo_).size() / 1024));
        EXPECT_EQ(janela.FSISTEMA, QStringLiteral("Contabilidade"));
        EXPECT_EQ(janela.FArq, arquivo_);
    }
    EXPECT_EQ(recargas_, 2);
}

TEST_F(UploadFtpTest, AnArchiveOfTheSameNameIsReplacedAndNovemberIsEleven) {
    estado_.defineDataReferencia(QDateTime(QDate(2021, 11, 30), QTime(0, 0)));
    const QString remoto = raiz_ + base_ + QStringLiteral("/2021/11/S/E/A.zip");
    t::writeFile(remoto, QByteArray(5 * 1024 * 1024, 'v')); // an older, larger file
    TFrm_Progress janela(contexto());
    ASSERT_TRUE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                 arquivo_, 0));
    EXPECT_EQ(QFileInfo(remoto).size(), QFileInfo(arquivo_).size());
    EXPECT_EQ(md5(remoto), md5(arquivo_));
}

TEST_F(UploadFtpTest, AnUnreachableServerIsToldOnceAndSetsTheFailureFlag) {
    config_.banco.porta = QStringLiteral("1");
    TFrm_Progress janela(contexto());
    EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                  arquivo_, 0));
    EXPECT_TRUE(estado_.FalhaEnvio);
    EXPECT_FALSE(estado_.BackupEmAndamento);
    ASSERT_EQ(memo_.size(), 1);
    EXPECT_TRUE(memo_[0].startsWith(QStringLiteral("Error!! Não conectou :")));
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].startsWith(QStringLiteral("Error!!|Não conectou : ")));
    EXPECT_EQ(logPrograma().count(QStringLiteral("Error!! Não conectou :")), 1);
    EXPECT_TRUE(QFileInfo::exists(arquivo_));
}

TEST_F(UploadFtpTest, ASessionTheServerDropsDuringThePauseAfterTheConnectFailsTheUpload) {
    // The server ends the session once it has been quiet for 1 s: inside the pause that
    // follows the connect (11 x 300 ms), before any folder is made.
    t::RelayTcp relay(config_.banco.host, config_.banco.porta.toInt(), std::chrono::seconds(1));
    config_.banco.porta = QString::number(relay.porta());
    TFrm_Progress::Contexto c = contexto();
    c.pausaConexao = std::chrono::milliseconds(300);
    TFrm_Progress janela(c);
    EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                  arquivo_, 0));
    EXPECT_EQ(relay.cortadas(), 1);
    EXPECT_TRUE(memo_.isEmpty()) << memo_.join('\n').toStdString(); // the connect went through
    EXPECT_TRUE(estado_.FalhaEnvio);
    EXPECT_FALSE(estado_.BackupEmAndamento);
    EXPECT_FALSE(QFileInfo::exists(raiz_ + base_));
    EXPECT_TRUE(QFileInfo::exists(arquivo_));
}

TEST_F(UploadFtpTest, ALoginRefusedOrAVanishedArchiveFailTheUpload) {
    {
        config_.banco.senha = QStringLiteral("senha-errada");
        TFrm_Progress janela(contexto());
        EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"),
                                      QStringLiteral("A.zip"), arquivo_, 0));
        EXPECT_TRUE(estado_.FalhaEnvio);
        EXPECT_FALSE(logPrograma().contains(QStringLiteral("senha-errada")));
    }
    config_.banco.senha = t::setting(QStringLiteral("Ftp"), QStringLiteral("Senha"));
    estado_.FalhaEnvio.desliga();
    ui_.baloes.clear();
    TFrm_Progress janela(contexto());
    EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                  dir_ + QStringLiteral("/sumiu.zip"), 0));
    EXPECT_FALSE(estado_.FalhaEnvio);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].startsWith(QStringLiteral("Error!!| Erro ao fazer Upload:")));
    EXPECT_TRUE(logPrograma().contains(QStringLiteral("Error!! Erro ao fazer Upload:")));
}

TEST_F(UploadFtpTest, APortThatIsNotANumberRaisesBeforeAnyConnection) {
    config_.banco.porta = QStringLiteral("21a");
    TFrm_Progress janela(contexto());
    EXPECT_THROW(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                  arquivo_, 0),
                 std::exception);
    EXPECT_TRUE(memo_.isEmpty());
}

namespace {

class UploadSftpTest : public UploadFtpTest {
protected:
    void SetUp() override {
        UploadFtpTest::SetUp();
        settings_.pastaPrograma = dir_;
        raizSftp_ = QFileInfo(t::testRoot() + QLatin1Char('/') +
                              t::setting(QStringLiteral("Sftp"), QStringLiteral("Raiz")))
                        .canonicalFilePath();
        config_.banco.hostSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Host"));
        config_.banco.portaSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Porta"));
        config_.banco.usuarioSsh = t::setting(QStringLiteral("Sftp"), QStringLiteral("Usuario"));
        config_.banco.senha = t::setting(QStringLiteral("Sftp"), QStringLiteral("Senha"));
        // The base folder exists (made here, so open to the server's account).
        QDir().mkpath(raizSftp_ + base_);
        QFile::setPermissions(raizSftp_ + base_, QFile::Permissions(0x7777));
    }
    QString raizSftp_;
};

} // namespace

TEST_F(UploadSftpTest, TheArchiveLandsInTheDatedFolderTreeAndTheHostKeyIsRecorded) {
    TFrm_Progress janela(contexto());
    ASSERT_TRUE(janela.FtpUpload(QStringLiteral("Contabilidade"), QStringLiteral("E 1"),
                                 QStringLiteral("X_5_3_2020__9_7_3_FBK.zip"), arquivo_, 1))
        << logPrograma().toStdString();
    const QString remoto =
        raizSftp_ + base_ + QStringLiteral("/2020/03/Contabilidade/E 1/X_5_3_2020__9_7_3_FBK.zip");
    EXPECT_EQ(md5(remoto), md5(arquivo_));
    EXPECT_FALSE(estado_.BackupEmAndamento);
    EXPECT_FALSE(estado_.FalhaEnvio);
    EXPECT_EQ(recargas_, 1);
    EXPECT_TRUE(
        t::readFile(dir_ + QStringLiteral("/known_hosts")).contains(config_.banco.portaSsh));

    // Again: the folders exist now, the file is replaced.
    t::writeFile(arquivo_, "outro conteúdo");
    TFrm_Progress outra(contexto());
    ASSERT_TRUE(outra.FtpUpload(QStringLiteral("Contabilidade"), QStringLiteral("E 1"),
                                QStringLiteral("X_5_3_2020__9_7_3_FBK.zip"), arquivo_, 1));
    EXPECT_EQ(t::readFile(remoto), QStringLiteral("outro conteúdo"));
}

TEST_F(UploadSftpTest, ARefusedLoginAndAnUnreachableServerSetTheFailureFlag) {
    config_.banco.senha = QStringLiteral("senha-errada");
    {
        TFrm_Progress janela(contexto());
        EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"),
                                      QStringLiteral("A.zip"), arquivo_, 1));
    }
    EXPECT_TRUE(estado_.FalhaEnvio);
    EXPECT_FALSE(estado_.BackupEmAndamento);
    // A refused login is one attempt and no log line.
    EXPECT_FALSE(logPrograma().contains(QStringLiteral("Logon ftp tentativa")));

    estado_.FalhaEnvio.desliga();
    config_.banco.portaSsh = QStringLiteral("1");
    {
        TFrm_Progress janela(contexto());
        EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"),
                                      QStringLiteral("A.zip"), arquivo_, 1));
    }
    EXPECT_TRUE(estado_.FalhaEnvio);
    EXPECT_EQ(logPrograma().count(QStringLiteral("Logon ftp tentativa 1")), 1)
        << logPrograma().toStdString();
    EXPECT_EQ(logPrograma().count(QStringLiteral("Logon ftp tentativa 2")), 1);
    EXPECT_FALSE(logPrograma().contains(QStringLiteral("senha-errada")));
}

TEST_F(UploadSftpTest, AVanishedArchiveIsAFailedUploadThatDoesNotEscape) {
    TFrm_Progress janela(contexto());
    bool resposta = true;
    EXPECT_NO_THROW(resposta = janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"),
                                                QStringLiteral("A.zip"),
                                                dir_ + QStringLiteral("/sumiu.zip"), 1));
    EXPECT_FALSE(resposta);
    EXPECT_FALSE(estado_.FalhaEnvio);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].startsWith(QStringLiteral("Error!!| Erro ao fazer Upload:")));
}

TEST_F(UploadSftpTest, AChangedHostKeyRefusesTheUploadAndIsTold) {
    // Another server's key recorded for this host and port.
    const QString outra = t::readFile(QFileInfo(t::testRoot()).absoluteFilePath() +
                                      QStringLiteral("/services/sshd/client/id_ed25519.pub"));
    ASSERT_FALSE(outra.isEmpty());
    const QStringList partes = outra.split(QLatin1Char(' '));
    t::writeFile(
        dir_ + QStringLiteral("/known_hosts"),
        QStringLiteral("[%1]:%2 %3 %4\n")
            .arg(config_.banco.hostSsh, config_.banco.portaSsh, partes.value(0), partes.value(1)));
    const QString antes = t::readFile(dir_ + QStringLiteral("/known_hosts"));
    TFrm_Progress janela(contexto());
    EXPECT_FALSE(janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                  arquivo_, 1));
    EXPECT_TRUE(estado_.FalhaEnvio);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].contains(QStringLiteral("mudou: conexão recusada.")))
        << ui_.baloes[0].toStdString();
    EXPECT_TRUE(logPrograma().contains(QStringLiteral("mudou: conexão recusada.")));
    EXPECT_EQ(t::readFile(dir_ + QStringLiteral("/known_hosts")), antes);
    EXPECT_FALSE(QFileInfo::exists(raizSftp_ + base_ + QStringLiteral("/2020")));
}

// Names from outside (the system's description, the entity, the archive's name) become
// levels of the remote path: one that could climb out of the dated tree, or that a server
// takes for a separator, fails the upload before any connection, told as the other upload
// failures are, and nothing reaches either server.
TEST_F(UploadSftpTest, ANameThatIsNotOneRemoteLevelFailsTheUploadAndNothingIsSent) {
    const QString fora = QStringLiteral("fora-") + QFileInfo(dir_).fileName();
    const struct {
        const char* caso;
        QString sistema, entidade, destino;
        QString recusado;
    } casos[] = {
        {"entity climbing out", QStringLiteral("S"),
         QStringLiteral("../../../../") + fora + QStringLiteral("/ESCAPED"),
         QStringLiteral("A.zip"),
         QStringLiteral("../../../../") + fora + QStringLiteral("/ESCAPED")},
        {"entity with a backslash", QStringLiteral("S"), QStringLiteral("E\\1"),
         QStringLiteral("A.zip"), QStringLiteral("E\\1")},
        {"entity ..", QStringLiteral("S"), QStringLiteral(".."), QStringLiteral("A.zip"),
         QStringLiteral("..")},
        {"empty entity", QStringLiteral("S"), QString(), QStringLiteral("A.zip"), QString()},
        {"entity of blanks", QStringLiteral("S"), QStringLiteral("   "), QStringLiteral("A.zip"),
         QStringLiteral("   ")},
        // Shown as \xHH, so the message stays one line.
        {"entity with a line feed", QStringLiteral("S"), QStringLiteral("E\n1"),
         QStringLiteral("A.zip"), QStringLiteral("E\\x0A1")},
        {"system with a tab", QStringLiteral("S\tX"), QStringLiteral("E"), QStringLiteral("A.zip"),
         QStringLiteral("S\\x09X")},
        {"system with a slash", QStringLiteral("a/b"), QStringLiteral("E"), QStringLiteral("A.zip"),
         QStringLiteral("a/b")},
        {"system .", QStringLiteral("."), QStringLiteral("E"), QStringLiteral("A.zip"),
         QStringLiteral(".")},
        {"archive climbing out", QStringLiteral("S"), QStringLiteral("E"),
         QStringLiteral("../../../../../") + fora + QStringLiteral(".zip"),
         QStringLiteral("../../../../../") + fora + QStringLiteral(".zip")},
        {"archive with a backslash", QStringLiteral("S"), QStringLiteral("E"),
         QStringLiteral("..\\A.zip"), QStringLiteral("..\\A.zip")},
    };
    for (const int tipo : {0, 1}) {
        const QString raiz = tipo == 0 ? raiz_ : raizSftp_;
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(tipo == 0 ? "FTP, " : "SFTP, ") + c.caso);
            memo_.clear();
            ui_.baloes.clear();
            const int linhasLog = logPrograma().count(QStringLiteral("Erro ao fazer Upload:"));
            estado_.BackupEmAndamento.liga();
            TFrm_Progress janela(contexto());
            EXPECT_FALSE(janela.FtpUpload(c.sistema, c.entidade, c.destino, arquivo_, tipo));
            EXPECT_FALSE(estado_.BackupEmAndamento);
            EXPECT_FALSE(estado_.FalhaEnvio); // not a connection failure
            const QString nome = QLatin1Char('\'') + c.recusado + QLatin1Char('\'');
            ASSERT_EQ(memo_.size(), 1) << memo_.join('\n').toStdString();
            EXPECT_TRUE(memo_[0].startsWith(QStringLiteral("Error!! Erro ao fazer Upload:")));
            EXPECT_TRUE(memo_[0].contains(nome)) << memo_[0].toStdString();
            ASSERT_EQ(ui_.baloes.size(), 1);
            EXPECT_TRUE(ui_.baloes[0].startsWith(QStringLiteral("Error!!| Erro ao fazer Upload:")));
            EXPECT_TRUE(ui_.baloes[0].contains(nome)) << ui_.baloes[0].toStdString();
            EXPECT_EQ(logPrograma().count(QStringLiteral("Erro ao fazer Upload:")), linhasLog + 1);
            EXPECT_TRUE(logPrograma().contains(nome));
            EXPECT_EQ(QDir(raiz + base_)
                          .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                      QStringList());
            EXPECT_FALSE(QFileInfo::exists(raiz + QLatin1Char('/') + fora));
            EXPECT_FALSE(
                QFileInfo::exists(raiz + QLatin1Char('/') + fora + QStringLiteral(".zip")));
        }
    }
}

// ---- A link cut, a server gone or frozen in the middle of the transfer -------------------

namespace {

// Watches a file on the server's disk from a thread of its own: each step's action runs
// once, when the file has reached the step's size; the smallest size it had is kept.
class AoCrescer {
public:
    AoCrescer(QString caminho, std::vector<std::pair<qint64, std::function<void()>>> passos)
        : caminho_(std::move(caminho)), passos_(std::move(passos)) {
        thread_ = std::thread([this] {
            while (!parar_.load()) {
                const QFileInfo info(caminho_);
                if (info.exists()) {
                    menor_.store(std::min(menor_.load(), info.size()));
                    if (feitos_.load() < static_cast<int>(passos_.size()) &&
                        info.size() >= passos_[feitos_.load()].first) {
                        const int passo = feitos_++;
                        passos_[passo].second();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~AoCrescer() {
        parar_.store(true);
        thread_.join();
    }
    AoCrescer(const AoCrescer&) = delete;
    AoCrescer& operator=(const AoCrescer&) = delete;

    // The steps whose action has begun.
    int feitos() const { return feitos_.load(); }
    qint64 menor() const { return menor_.load(); }

private:
    QString caminho_;
    std::vector<std::pair<qint64, std::function<void()>>> passos_;
    std::atomic<bool> parar_{false};
    std::atomic<int> feitos_{0};
    std::atomic<qint64> menor_{qint64(1) << 62};
    std::thread thread_;
};

QByteArray aleatorios(qint64 tamanho, quint32 semente) {
    QByteArray bytes(tamanho, Qt::Uninitialized);
    QRandomGenerator(semente).fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                        static_cast<qsizetype>(tamanho / 4));
    return bytes;
}

// Both kinds of transfer (the parameter is TIPO_ENVIO_FTP), each to the archive A.zip of
// system S and entity E in March 2020.
class UploadCorteTest : public UploadSftpTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        UploadSftpTest::SetUp();
        config_.banco.senha = t::setting(secao(), QStringLiteral("Senha"));
    }
    int tipo() const { return GetParam(); }
    QString secao() const { return tipo() == 0 ? QStringLiteral("Ftp") : QStringLiteral("Sftp"); }
    QString host() const { return tipo() == 0 ? config_.banco.host : config_.banco.hostSsh; }
    int porta() const {
        return (tipo() == 0 ? config_.banco.porta : config_.banco.portaSsh).toInt();
    }
    void usaPorta(int porta) {
        (tipo() == 0 ? config_.banco.porta : config_.banco.portaSsh) = QString::number(porta);
    }
    // The server's disk: the shared server's, or that of a server of the test's own.
    QString raiz() const {
        return raizPrivada_.isEmpty() ? (tipo() == 0 ? raiz_ : raizSftp_) : raizPrivada_;
    }
    QString remoto() const { return raiz() + base_ + QStringLiteral("/2020/03/S/E/A.zip"); }
    QString pedaco() const {
        return raiz() + base_ + QStringLiteral("/2020/03/S/E/") +
               NomeTemporarioEnvio(QStringLiteral("A.zip"));
    }
    bool envia() {
        TFrm_Progress janela(contexto());
        estado_.BackupEmAndamento.liga();
        return janela.FtpUpload(QStringLiteral("S"), QStringLiteral("E"), QStringLiteral("A.zip"),
                                arquivo_, tipo());
    }
    int reconexoes() const { return logPrograma().count(QStringLiteral("Conexão interrompida")); }
    // A server of the test's own, started, with the test's base folder open to its account.
    void usaServidorProprio(t::PrivateServer& servidor) {
        servidor.start();
        raizPrivada_ = QFileInfo(servidor.root() + QLatin1Char('/') +
                                 t::setting(secao(), QStringLiteral("Raiz")))
                           .canonicalFilePath();
        ASSERT_FALSE(raizPrivada_.isEmpty());
        ASSERT_TRUE(QDir().mkpath(raizPrivada_ + base_));
        QFile::setPermissions(raizPrivada_ + base_, QFile::Permissions(0x7777));
        usaPorta(servidor.port());
    }

    QString raizPrivada_;
};

std::string nomeTipo(const ::testing::TestParamInfo<int>& info) {
    return info.param == 0 ? "Ftp" : "Sftp";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Tipos, UploadCorteTest, ::testing::Values(0, 1), nomeTipo);

// The link drops the session twice in the middle of the transfer and the server is back
// at once: the same upload takes the transfer up again each time from the piece the
// server holds (one program-log line each) and the archive arrives, byte for byte; the run
// log, the balloons and the flags are those of an upload that simply arrived.
TEST_P(UploadCorteTest, ACutMidTransferIsTakenUpWithinTheSameUpload) {
    t::writeFile(arquivo_, aleatorios(6 * 1024 * 1024, 31));
    settings_.limiteEnvioKiBs = 2048;
    t::RelayTcp relay(host(), porta());
    usaPorta(relay.porta());
    bool chegou = false;
    {
        AoCrescer corte(pedaco(), {{1024 * 1024, [&] { relay.corta(); }},
                                   {3 * 1024 * 1024, [&] { relay.corta(); }}});
        chegou = envia();
        EXPECT_EQ(corte.feitos(), 2);
    }
    ASSERT_TRUE(chegou) << logPrograma().toStdString();
    EXPECT_EQ(md5(remoto()), md5(arquivo_));
    EXPECT_GE(relay.cortadas(), 2);
    EXPECT_EQ(reconexoes(), 2) << logPrograma().toStdString();
    EXPECT_FALSE(estado_.FalhaEnvio);
    EXPECT_FALSE(estado_.BackupEmAndamento);
    EXPECT_TRUE(ui_.baloes.isEmpty()) << ui_.baloes.join('\n').toStdString();
    EXPECT_EQ(memo_, QStringList{QStringLiteral("Fim do envio")});
    EXPECT_EQ(ui_.posicaoEnvio, QFileInfo(arquivo_).size());
    EXPECT_FALSE(QFileInfo::exists(pedaco()));
}

// The server goes away with the session (killed): the new session cannot be made, so the
// upload fails as a cut transfer does (no connection failure: the first connect was
// made), after one program-log line for the try. Once the server is back, the next
// upload of the archive goes on from the piece it kept.
TEST_P(UploadCorteTest, AServerGoneAfterACutFailsTheUploadAndTheNextOneGoesOnFromThePiece) {
    t::PrivateServer servidor(tipo() == 0 ? QStringLiteral("ftp") : QStringLiteral("sshd"), 340);
    ASSERT_NO_FATAL_FAILURE(usaServidorProprio(servidor));
    t::writeFile(arquivo_, aleatorios(6 * 1024 * 1024, 37));
    settings_.limiteEnvioKiBs = 2048;
    {
        AoCrescer corte(pedaco(), {{2 * 1024 * 1024, [&] { servidor.kill(); }}});
        EXPECT_FALSE(envia());
        EXPECT_EQ(corte.feitos(), 1) << logPrograma().toStdString();
    }
    EXPECT_EQ(reconexoes(), 1) << logPrograma().toStdString();
    EXPECT_FALSE(estado_.FalhaEnvio);
    EXPECT_FALSE(estado_.BackupEmAndamento);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].startsWith(QStringLiteral("Error!!| Erro ao fazer Upload:")));
    const qint64 guardado = t::stableFileSize(pedaco());
    ASSERT_GT(guardado, 0);
    EXPECT_FALSE(QFileInfo::exists(remoto()));

    servidor.start();
    AoCrescer depois(pedaco(), {});
    ASSERT_TRUE(envia()) << logPrograma().toStdString();
    EXPECT_GE(depois.menor(), guardado); // gone on from, never started again
    EXPECT_EQ(md5(remoto()), md5(arquivo_));
}

// A server that stops answering in the middle of the transfer (every process of it
// stopped: its port takes connections, nothing answers) with [Transferencia]
// PrazoSemProgressoS = 3: once the progress stops, the transfer is cut after about that
// time, once, and the attempt fails with that cause: no new session, no second wait (the
// SFTP client alone would wait 120 s, and again for the connect). Once the server answers
// again, the next upload goes on from the piece.
TEST_P(UploadCorteTest, AFrozenServerFailsTheAttemptOnceAfterTheSetTime) {
    t::PrivateServer servidor(tipo() == 0 ? QStringLiteral("ftp") : QStringLiteral("sshd"), 380);
    ASSERT_NO_FATAL_FAILURE(usaServidorProprio(servidor));
    t::writeFile(arquivo_, aleatorios(24 * 1024 * 1024, 41));
    settings_.limiteEnvioKiBs = 1024;
    settings_.prazoSemProgressoS = 3;
    QElapsedTimer desdeAParada;
    {
        AoCrescer parada(pedaco(), {{1024 * 1024, [&] {
                                         servidor.freeze();
                                         desdeAParada.start();
                                     }}});
        EXPECT_FALSE(envia());
        ASSERT_EQ(parada.feitos(), 1) << logPrograma().toStdString();
    }
    const qint64 ms = desdeAParada.elapsed();
    // What the system's buffers still took after the stop moved on for a few seconds;
    // then the set time, once.
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 40000);
    EXPECT_EQ(reconexoes(), 0) << logPrograma().toStdString();
    EXPECT_FALSE(estado_.FalhaEnvio);
    ASSERT_EQ(ui_.baloes.size(), 1);
    EXPECT_TRUE(ui_.baloes[0].contains(QStringLiteral("nenhum progresso em 3 s")))
        << ui_.baloes[0].toStdString();
    EXPECT_EQ(logPrograma().count(QStringLiteral("Logon ftp tentativa")), 0);

    servidor.thaw();
    const qint64 guardado = t::stableFileSize(pedaco());
    ASSERT_GT(guardado, 0);
    settings_.limiteEnvioKiBs = 0;
    AoCrescer depois(pedaco(), {});
    ASSERT_TRUE(envia()) << logPrograma().toStdString();
    EXPECT_GE(depois.menor(), guardado);
    EXPECT_EQ(md5(remoto()), md5(arquivo_));
}
