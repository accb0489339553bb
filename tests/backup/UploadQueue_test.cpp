// The re-upload queue: its file (mode, a file that is not a queue, writers that do not lose
// each other's entries), the choice of the entry to send (newest first, the waits, the
// upload window), one step of the agent's re-upload with a stand-in for the upload, and what
// `status` says of the queue.

#include "backup/BackupStatus.h"
#include "backup/UploadQueue.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "common/TransferSchedule.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using namespace backupov;
namespace t = backupov::test;

namespace {

const QDateTime Agora(QDate(2026, 3, 10), QTime(14, 0));

EntradaFilaEnvio entrada(const QString& arquivo, const QDateTime& quando) {
    EntradaFilaEnvio e;
    e.arquivo = arquivo;
    e.codigoSistema = 7;
    e.sistema = QStringLiteral("Gestão");
    e.entidade = QStringLiteral("E1");
    e.destino = QFileInfo(arquivo).fileName();
    e.dataReferencia = QDateTime(QDate(2026, 2, 28), QTime(0, 0));
    e.quando = quando;
    e.tamanho = 3;
    e.enfileirado = quando.addSecs(60);
    e.tentativas = 1;
    e.ultimoErro = QStringLiteral("Connection refused");
    e.proximaTentativa = quando.addSecs(120);
    return e;
}

class FilaEnvioTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("fila"));
        settings_.pastaPrograma = dir_ + QStringLiteral("/programa");
        settings_.reenvioEsperas = {std::chrono::seconds(3), std::chrono::seconds(5)};
        settings_.reenvioDispersaoPct = 0;
        QDir().mkpath(settings_.pastaPrograma);
        QDir().mkpath(dir_ + QStringLiteral("/BKP"));
        ProgramLog::setFolder(settings_.pastaPrograma);
        fila_ = CaminhoFilaEnvio(settings_);
    }
    void TearDown() override { ProgramLog::setFolder(QString()); }

    QString arquivo(int hora) {
        const QString zip =
            dir_ + QStringLiteral("/BKP/GESTAO_10_3_2026__%1_0_0.FBK.zip").arg(hora);
        t::writeFile(zip, QStringLiteral("zip"));
        return zip;
    }
    QString log() const { return t::readFile(ProgramLog::filePath()); }

    QString dir_;
    AgentSettings settings_;
    QString fila_;
};

} // namespace

TEST_F(FilaEnvioTest, TheQueueIsTheAgentsAloneWhateverTheUmaskAndKeepsEveryField) {
    const mode_t antes = ::umask(0);
    const EntradaFilaEnvio e = entrada(arquivo(9), Agora);
    ASSERT_TRUE(EnfileiraEnvio(fila_, e));
    ::umask(antes);
    for (const QString& f : {fila_, fila_ + QStringLiteral(".lock")}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0) << f.toStdString();
        EXPECT_EQ(st.st_mode & 07777, 0600u) << f.toStdString();
    }
    QString erro;
    const std::vector<EntradaFilaEnvio> lida = LeFilaEnvio(fila_, &erro);
    EXPECT_TRUE(erro.isEmpty()) << erro.toStdString();
    ASSERT_EQ(lida.size(), 1u);
    const EntradaFilaEnvio& l = lida.front();
    EXPECT_EQ(l.arquivo, e.arquivo);
    EXPECT_EQ(l.codigoSistema, 7);
    EXPECT_EQ(l.sistema, e.sistema);
    EXPECT_EQ(l.entidade, e.entidade);
    EXPECT_EQ(l.destino, e.destino);
    EXPECT_EQ(l.dataReferencia, e.dataReferencia);
    EXPECT_EQ(l.quando, e.quando);
    EXPECT_EQ(l.enfileirado, e.enfileirado);
    EXPECT_EQ(l.tentativas, 1);
    EXPECT_EQ(l.ultimoErro, e.ultimoErro);
    EXPECT_EQ(l.proximaTentativa, e.proximaTentativa);

    // The same archive again replaces its entry.
    EntradaFilaEnvio outra = e;
    outra.tentativas = 0;
    ASSERT_TRUE(EnfileiraEnvio(fila_, outra));
    ASSERT_EQ(LeFilaEnvio(fila_).size(), 1u);
    EXPECT_EQ(LeFilaEnvio(fila_).front().tentativas, 0);
}

TEST_F(FilaEnvioTest, AFileThatIsNotAQueueIsSetAsideAndTheQueueStartsAgain) {
    const QByteArray valida = [&] {
        EnfileiraEnvio(fila_, entrada(arquivo(8), Agora));
        QFile f(fila_);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    const struct {
        const char* caso;
        QByteArray conteudo;
    } casos[] = {
        {"truncated", valida.left(valida.size() / 2)},
        {"not json", QByteArray("\x01\x02garbage\xff")},
        {"an array", QByteArray("[]")},
        {"another version", QByteArray(R"({"versao": 9, "entradas": []})")},
        {"empty", QByteArray()},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        QDir programa(settings_.pastaPrograma);
        for (const QString& f :
             programa.entryList({QStringLiteral("fila_envio.json.invalido-*")})) {
            programa.remove(f);
        }
        t::writeFile(fila_, QString());
        {
            QFile f(fila_);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.conteudo);
        }
        QString erro;
        EXPECT_TRUE(LeFilaEnvio(fila_, &erro).empty());
        EXPECT_FALSE(erro.isEmpty());

        const EntradaFilaEnvio nova = entrada(arquivo(10), Agora);
        ASSERT_TRUE(EnfileiraEnvio(fila_, nova));
        const std::vector<EntradaFilaEnvio> fila = LeFilaEnvio(fila_, &erro);
        EXPECT_TRUE(erro.isEmpty());
        ASSERT_EQ(fila.size(), 1u);
        EXPECT_EQ(fila.front().arquivo, nova.arquivo);
        const QStringList separados =
            programa.entryList({QStringLiteral("fila_envio.json.invalido-*")});
        ASSERT_EQ(separados.size(), 1) << separados.join(QLatin1Char(' ')).toStdString();
        QFile separado(programa.filePath(separados.front()));
        ASSERT_TRUE(separado.open(QIODevice::ReadOnly));
        EXPECT_EQ(separado.readAll(), c.conteudo);
        EXPECT_TRUE(log().contains(QStringLiteral("não é uma fila de envio válida")));
    }
}

TEST_F(FilaEnvioTest, WritersAtTheSameTimeLoseNoEntry) {
    constexpr int Escritores = 8;
    constexpr int PorEscritor = 10;
    std::vector<std::thread> escritores;
    for (int w = 0; w < Escritores; ++w) {
        escritores.emplace_back([this, w] {
            for (int i = 0; i < PorEscritor; ++i) {
                EntradaFilaEnvio e = entrada(
                    dir_ + QStringLiteral("/BKP/W%1_%2.FBK.zip").arg(w).arg(i), Agora.addSecs(i));
                EnfileiraEnvio(fila_, e);
            }
        });
    }
    for (std::thread& e : escritores) {
        e.join();
    }
    EXPECT_EQ(LeFilaEnvio(fila_).size(), static_cast<std::size_t>(Escritores * PorEscritor));
}

TEST(ProximaDaFila, TheNewestDueEntryGoesFirstAndNoneOutsideTheWindow) {
    const QString d = QStringLiteral("/x/");
    // Runs at 08:00 (due), 10:00 (due), 12:00 (its next attempt still to come).
    std::vector<EntradaFilaEnvio> fila = {
        entrada(d + QStringLiteral("a.zip"), QDateTime(QDate(2026, 3, 10), QTime(8, 0))),
        entrada(d + QStringLiteral("b.zip"), QDateTime(QDate(2026, 3, 10), QTime(10, 0))),
        entrada(d + QStringLiteral("c.zip"), QDateTime(QDate(2026, 3, 10), QTime(12, 0))),
    };
    fila[2].proximaTentativa = Agora.addSecs(1);
    const struct {
        const char* janela;
        QTime hora;
        std::optional<std::size_t> esperada;
    } casos[] = {
        {"", QTime(14, 0), 1},
        {"13:00-15:00", QTime(14, 0), 1},
        {"15:00-13:00", QTime(14, 0), std::nullopt},
        {"22:00-06:00", QTime(14, 0), std::nullopt},
        {"14:00-14:01", QTime(14, 0), 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.janela);
        const std::optional<JanelaEnvio> janela = LeJanelaEnvio(QString::fromLatin1(c.janela));
        ASSERT_TRUE(janela);
        EXPECT_EQ(ProximaDaFila(fila, QDateTime(Agora.date(), c.hora), *janela), c.esperada);
    }
    // Its time come, the newest goes first; without a due entry, none.
    EXPECT_EQ(ProximaDaFila(fila, Agora.addSecs(1), JanelaEnvio{}), 2u);
    EXPECT_EQ(ProximaDaFila(fila, QDateTime(QDate(2026, 3, 10), QTime(8, 0)), JanelaEnvio{}),
              std::nullopt);
}

TEST_F(FilaEnvioTest, AStepSendsTheNewestCountsAFailureAndLetsAnArrivalGo) {
    const RelogioFixo relogio(Agora);
    EstadoExecucao estado;
    const QDateTime referenciaAntes(QDate(2026, 3, 1), QTime(0, 0));
    estado.defineDataReferencia(referenciaAntes);
    const QString velho = arquivo(8);
    const QString novo = arquivo(9);
    const QString sumido = arquivo(10);
    for (const auto& [a, hora] : {std::pair{velho, 8}, std::pair{novo, 9}, std::pair{sumido, 10}}) {
        EntradaFilaEnvio e = entrada(a, QDateTime(Agora.date(), QTime(hora, 0)));
        e.proximaTentativa = Agora;
        ASSERT_TRUE(EnfileiraEnvio(fila_, e));
    }
    // The newest archive went away (an operator): it leaves the queue unsent.
    QFile::remove(sumido);

    QStringList enviados;
    bool chega = false;
    ContextoFilaEnvio c{.settings = settings_, .estado = estado};
    c.envia = [&](const EntradaFilaEnvio& e, QString& erro, bool& reportado,
                  const std::function<void(const QString&)>& log) {
        EXPECT_TRUE(estado.ReenvioEmAndamento.ligada());
        // The remote folder is that of the run's reference date.
        EXPECT_EQ(estado.DataReferencia(), e.dataReferencia);
        enviados << QFileInfo(e.arquivo).fileName();
        log(QStringLiteral("linha do envio"));
        erro = QStringLiteral("Connection refused");
        reportado = true;
        return chega;
    };

    EXPECT_EQ(ReenviaDaFila(c), PassoFila::Falhou);
    EXPECT_EQ(enviados, QStringList{QFileInfo(novo).fileName()});
    EXPECT_FALSE(estado.ReenvioEmAndamento.ligada());
    EXPECT_EQ(estado.DataReferencia(), referenciaAntes);
    EXPECT_TRUE(log().contains(sumido + QStringLiteral(" saiu da fila de envio")));
    std::vector<EntradaFilaEnvio> fila = LeFilaEnvio(fila_);
    ASSERT_EQ(fila.size(), 2u);
    for (const EntradaFilaEnvio& e : fila) {
        if (e.arquivo == novo) {
            // The second failure: the list's second wait (no spread).
            EXPECT_EQ(e.tentativas, 2);
            EXPECT_EQ(e.ultimoErro, QStringLiteral("Connection refused"));
            EXPECT_EQ(e.proximaTentativa, Agora.addSecs(5));
        } else {
            EXPECT_EQ(e.tentativas, 1);
        }
    }
    EXPECT_TRUE(log().contains(QStringLiteral("O envio de %1 falhou na tentativa 2: Connection "
                                              "refused")
                                   .arg(novo)));

    // While the newest waits, the older one goes; it arrives.
    chega = true;
    EXPECT_EQ(ReenviaDaFila(c), PassoFila::Chegou);
    EXPECT_EQ(enviados.last(), QFileInfo(velho).fileName());
    fila = LeFilaEnvio(fila_);
    ASSERT_EQ(fila.size(), 1u);
    EXPECT_EQ(fila.front().arquivo, novo);
    // Not kept at the run (BACKUP_LOCAL = 0): removed as the run removes a sent archive.
    EXPECT_FALSE(QFileInfo::exists(velho));
    EXPECT_TRUE(log().contains(velho + QStringLiteral(" chegou ao servidor na tentativa 2")));
    const QString logExecucao =
        t::readFile(settings_.programPath(NomeLogExecucao(QStringLiteral("Gestão"))));
    EXPECT_TRUE(logExecucao.contains(QStringLiteral("linha do envio")));
    EXPECT_TRUE(logExecucao.contains(QStringLiteral("Reenvio automático: o arquivo ") + velho +
                                     QStringLiteral(" foi enviado em")));

    // Nothing due: nothing is tried.
    const qsizetype tentativas = enviados.size();
    EXPECT_EQ(ReenviaDaFila(c), PassoFila::Nada);
    EXPECT_EQ(enviados.size(), tentativas);
}

TEST_F(FilaEnvioTest, AnArrivalOfTheLastRunsArchiveMakesItsOutcomeVerified) {
    const QString zip = arquivo(9);
    const QDateTime quando(Agora.date(), QTime(9, 0));
    ResultadoBackup r;
    r.alcancado = r.restaurado = r.arquivoCriado = true;
    r.arquivo = zip;
    r.tamanho = 3;
    r.tentouEnviar = true;
    RegistraExecucao(settings_, 7, QStringLiteral("Gestão"), r, quando, false, quando.addSecs(60),
                     [](const QString&) {});
    const QString estado = EstadoBackups::caminho(settings_);
    EXPECT_FALSE(AvaliaArquivoDeEstado(estado, 26, quando.addSecs(3600)).ok);

    for (const bool reportado : {false, true}) {
        SCOPED_TRACE(reportado);
        MarcaChegada(settings_, 7, zip, reportado);
        QString erro;
        const std::optional<EstadoBackups> e = EstadoBackups::carrega(estado, &erro);
        ASSERT_TRUE(e);
        const EstadoSistema& s = e->sistemas.at(7);
        EXPECT_EQ(s.resultado, QString::fromLatin1(reportado ? resultado::Verificado
                                                             : resultado::RelatorioPendente));
        EXPECT_TRUE(s.enviado);
        EXPECT_EQ(s.ultimoVerificado, quando.addSecs(60));
        EXPECT_TRUE(AvaliaArquivoDeEstado(estado, 26, quando.addSecs(3600)).ok);
        // Back to the run's outcome for the second round.
        if (!reportado) {
            RegistraExecucao(settings_, 7, QStringLiteral("Gestão"), r, quando, false,
                             quando.addSecs(60), [](const QString&) {});
        }
    }
}

TEST(AcrescentaFila, AnOldArchiveNotArrivedFailsTheVerdictEvenWhenANewerOneArrived) {
    EstadoBackups estado;
    EstadoSistema s;
    s.codigo = 7;
    s.sistema = QStringLiteral("Gestão");
    s.resultado = QString::fromLatin1(resultado::Verificado);
    s.ultimaExecucao = Agora.addSecs(-3600);
    s.ultimoVerificado = s.ultimaExecucao;
    estado.sistemas[7] = s;
    const struct {
        const char* caso;
        int horasAtras;
        bool ok;
    } casos[] = {{"recent", 2, true}, {"older than the limit", 27, false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        StatusBackups status = AvaliaBackups(estado, QString(), 26, Agora);
        ASSERT_TRUE(status.ok);
        const EntradaFilaEnvio e =
            entrada(QStringLiteral("/bkp/GESTAO.FBK.zip"), Agora.addSecs(-3600 * c.horasAtras));
        AcrescentaFila(status, {e}, QString(), 26, Agora);
        EXPECT_EQ(status.ok, c.ok);
        EXPECT_EQ(status.json.value(QStringLiteral("ok")).toBool(), c.ok);
        const QJsonArray fila = status.json.value(QStringLiteral("upload_queue")).toArray();
        ASSERT_EQ(fila.size(), 1);
        const QJsonObject o = fila.at(0).toObject();
        EXPECT_EQ(o.value(QStringLiteral("archive")).toString(), e.arquivo);
        EXPECT_EQ(o.value(QStringLiteral("system")).toString(), e.sistema);
        EXPECT_EQ(o.value(QStringLiteral("attempts")).toInt(), 1);
        EXPECT_EQ(o.value(QStringLiteral("last_error")).toString(), e.ultimoErro);
        EXPECT_FALSE(o.value(QStringLiteral("queued_at")).toString().isEmpty());
        EXPECT_FALSE(o.value(QStringLiteral("next_attempt")).toString().isEmpty());
        EXPECT_TRUE(status.texto.contains(QStringLiteral("FILA  ") + e.arquivo));
    }
}
