// The upload step's report against the real MariaDB server: the envio_autom row and its
// twelve values, the remote folder, the two attempts and the outbox that keeps a row the
// server could not take.

#include "backup/UploadReport.h"
#include "common/Clock.h"
#include "common/ProgramLog.h"
#include "common/Settings.h"
#include "support/CentralDb.h"
#include "support/PrivateServer.h"
#include "support/SmallDisk.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>

using namespace backupov;
namespace t = backupov::test;

namespace {

using backupov::test::DiscoPequeno;

// One outbox line as the agent has always written it: the twelve values as a JSON array.
QByteArray linhaDaCaixa(const QString& nomeArquivo, const QString& host = QStringLiteral("h")) {
    const QVariantList valores = {1234,
                                  19,
                                  QStringLiteral("2020-03-05 09:08:00"),
                                  12345,
                                  QStringLiteral("22:00:00"),
                                  nomeArquivo,
                                  0,
                                  QStringLiteral("1.0.0.1"),
                                  QStringLiteral("4.17"),
                                  QStringLiteral("/ftp/2020/03/Contabilidade/E'1/"),
                                  host,
                                  QStringLiteral("200.1.2.3")};
    return QJsonDocument(QJsonArray::fromVariantList(valores)).toJson(QJsonDocument::Compact) +
           '\n';
}

QStringList nomesGravados(db::MySqlConnection& sql) {
    const db::SqlResult r = sql.query(QStringLiteral("select nome_arquivo from envio_autom"));
    QStringList nomes;
    for (int i = 0; i < r.rowCount(); ++i) {
        nomes << r.value(i, 0).toString();
    }
    nomes.sort();
    return nomes;
}

struct Chamada {
    QString sistema, entidade, destino, arquivo;
    int tipo = -1;
    bool emAndamento = false;
};

class EnvioTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = t::scratchDir(QStringLiteral("envio"));
        arquivo_ = dir_ + QStringLiteral("/X_5_3_2020__9_7_3.FBK.zip");
        t::writeFile(arquivo_, QByteArray(12345, 'z'));
        central_.connect(sql_);
        info_.nameSystem = QStringLiteral("Contabilidade");
        info_.host = QStringLiteral("127.0.0.1/3052");
        info_.hostExterno = QStringLiteral("200.1.2.3");
        info_.VersaoDataBase = QStringLiteral("4.17");
    }

    QString caixa() const { return dir_ + QStringLiteral("/pendentes.jsonl"); }

    // A report as a backup run makes it: on the run's use of the central connection (to
    // `params`, with the outbox unless `comCaixa` is false).
    ContextoEnvio contexto(const db::MySqlParams& params, bool comCaixa = true) {
        uso_.reset();
        conexao_.emplace(params, comCaixa ? caixa() : QString());
        uso_.emplace(*conexao_);
        return contexto(*uso_);
    }
    ContextoEnvio contexto(UsoCentral& uso) {
        ContextoEnvio c{.central = uso, .estado = estado_};
        estado_.defineDataReferencia(QDateTime(QDate(2020, 3, 1), QTime(0, 0)));
        c.entidade = QStringLiteral("E'1");
        c.horaBackup = QStringLiteral("22:00:00");
        c.baseFtp = QStringLiteral("/ftp");
        c.baseSftp = QStringLiteral("/sftp");
        c.versaoAgente = QStringLiteral("1.0.0.1");
        c.codigoSistema = 19;
        c.FtpUpload = [this](const QString& s, const QString& e, const QString& d, const QString& a,
                             int tipo) {
            chamadas_.push_back({s, e, d, a, tipo, estado_.BackupEmAndamento.ligada()});
            estado_.BackupEmAndamento.desliga();
            return uploadChega_;
        };
        c.codigoEntidade = [] { return 1234; };
        c.log = [this](const QString& l) { log_ << l; };
        return c;
    }

    db::SqlResult linhas() {
        return sql_.query(QStringLiteral("select * from envio_autom order by id"));
    }

    db::MySqlParams fora() const {
        db::MySqlParams p = central_.params();
        p.port = 1; // nothing listens there
        return p;
    }

    QString dir_;
    QString arquivo_;
    t::CentralDb central_;
    db::MySqlConnection sql_;
    // The retry of the outbox (to `params`), as the heartbeat makes it.
    std::optional<int> reenvia(const db::MySqlParams& params) {
        uso_.reset();
        conexao_.emplace(params, caixa());
        return ReenviaRelatoriosPendentes(*conexao_);
    }

    std::optional<ConexaoCentral> conexao_; // ConexaoMySql
    std::optional<UsoCentral> uso_;         // the run's use of it
    EstadoExecucao estado_;
    const RelogioFixo relogio_{QDateTime(QDate(2020, 3, 5), QTime(9, 8, 0))};
    bool uploadChega_ = true;
    Tdatabaseinfo info_{QStringLiteral("/db/x.fdb"), QStringLiteral("S"), QStringLiteral("X"),
                        AgentSettings{}};
    std::vector<Chamada> chamadas_;
    QStringList log_;
};

} // namespace

TEST_F(EnvioTest, AGoodBackupIsUploadedAndReportedWithItsTwelveValues) {
    ContextoEnvio c = contexto(central_.params());
    EXPECT_TRUE(EnviaEReporta(c, info_, arquivo_, QStringLiteral("X_5_3_2020__9_7_3_FBK.zip"),
                              QStringLiteral("0")));

    ASSERT_EQ(chamadas_.size(), 1u);
    EXPECT_EQ(chamadas_[0].sistema, QStringLiteral("Contabilidade"));
    EXPECT_EQ(chamadas_[0].entidade, QStringLiteral("E'1"));
    EXPECT_EQ(chamadas_[0].destino, QStringLiteral("X_5_3_2020__9_7_3_FBK.zip"));
    EXPECT_EQ(chamadas_[0].arquivo, arquivo_);
    EXPECT_EQ(chamadas_[0].tipo, 0);
    EXPECT_TRUE(chamadas_[0].emAndamento); // set again for the upload
    EXPECT_EQ(info_.StatusSendFTP, QStringLiteral("0"));
    EXPECT_EQ(info_.PathFTP, QStringLiteral("/ftp/2020/03/Contabilidade/E'1/"));

    const db::SqlResult r = linhas();
    ASSERT_EQ(r.rowCount(), 1);
    const std::pair<const char*, QVariant> esperado[] = {
        {"id_entidade", 1234},
        {"id_sistema", 19},
        {"datahora_envio", QDateTime(QDate(2020, 3, 5), QTime(9, 8, 0))},
        {"tamanho_banco", 12345},
        {"hora_config_backup", QStringLiteral("22:00:00")},
        {"nome_arquivo", QStringLiteral("X_5_3_2020__9_7_3_FBK.zip")},
        {"corrompido", 0},
        {"versao_backup", QStringLiteral("1.0.0.1")},
        {"info_cliente_versao", QStringLiteral("4.17")},
        {"nome_pasta", QStringLiteral("/ftp/2020/03/Contabilidade/E'1/")},
        {"host", QStringLiteral("127.0.0.1/3052")},
        {"ip_externo", QStringLiteral("200.1.2.3")},
    };
    for (const auto& [coluna, valor] : esperado) {
        const QVariant v = r.value(0, QString::fromLatin1(coluna));
        if (valor.typeId() == QMetaType::QDateTime) {
            EXPECT_EQ(v.toDateTime(), valor.toDateTime()) << coluna;
        } else {
            EXPECT_EQ(v.toString(), valor.toString()) << coluna;
        }
    }
    EXPECT_EQ(log_.value(0), QStringLiteral("Enviando o banco para Orvane Sistemas."));
    EXPECT_EQ(
        log_.value(1),
        QStringLiteral("      Esta Operação pode demorar alguns minutos, Por Favor Aguarde..."));
}

TEST_F(EnvioTest, AFailedUploadIsReportedWithStatusTwoAndTheSftpFolder) {
    uploadChega_ = false;
    estado_.BackupEmAndamento.desliga();
    ContextoEnvio c = contexto(central_.params());
    c.tipoEnvio = 1;
    estado_.defineDataReferencia(QDateTime(QDate(2021, 1, 31), QTime(0, 0)));
    QFile::remove(arquivo_); // the archive is gone: its size is reported as 0
    EXPECT_FALSE(
        EnviaEReporta(c, info_, arquivo_, QStringLiteral("X_FDB.zip"), QStringLiteral("1")));
    ASSERT_EQ(chamadas_.size(), 1u);
    EXPECT_FALSE(chamadas_[0].emAndamento); // the corrupt branch does not set it again
    EXPECT_EQ(chamadas_[0].tipo, 1);
    EXPECT_EQ(info_.StatusSendFTP, QStringLiteral("2"));
    const db::SqlResult r = linhas();
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.value(0, QStringLiteral("corrompido")).toInt(), 2);
    EXPECT_EQ(r.value(0, QStringLiteral("tamanho_banco")).toLongLong(), 0);
    EXPECT_EQ(r.value(0, QStringLiteral("nome_pasta")).toString(),
              QStringLiteral("/sftp/2021/01/Contabilidade/E'1/"));
    // The corrupt branch ends with its banner.
    EXPECT_EQ(log_.last(), QStringLiteral("***************** FIM *****************"));
}

// The upload refuses a system or entity that is not one remote level (and tells it); the
// report still records the failed upload, with no folder.
TEST_F(EnvioTest, AnUploadRefusedForItsNamesIsReportedWithStatusTwoAndNoFolder) {
    const struct {
        const char* caso;
        QString sistema, entidade;
    } casos[] = {
        {"entity climbing out", QStringLiteral("Contabilidade"),
         QStringLiteral("../../../../espelho/ESCAPED")},
        {"entity with a backslash", QStringLiteral("Contabilidade"), QStringLiteral("E'1\\")},
        {"system ..", QStringLiteral(".."), QStringLiteral("E'1")},
    };
    uploadChega_ = false;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sql_.execute(QStringLiteral("delete from envio_autom"));
        chamadas_.clear();
        info_.nameSystem = c.sistema;
        ContextoEnvio contextoEnvio = contexto(central_.params());
        contextoEnvio.entidade = c.entidade;
        EXPECT_FALSE(EnviaEReporta(contextoEnvio, info_, arquivo_, QStringLiteral("X_FBK.zip"),
                                   QStringLiteral("0")));
        ASSERT_EQ(chamadas_.size(), 1u);
        EXPECT_EQ(chamadas_[0].entidade, c.entidade);
        EXPECT_EQ(info_.StatusSendFTP, QStringLiteral("2"));
        EXPECT_EQ(info_.PathFTP.toStdString(), "");
        const db::SqlResult r = linhas();
        ASSERT_EQ(r.rowCount(), 1);
        EXPECT_EQ(r.value(0, QStringLiteral("corrompido")).toInt(), 2);
        EXPECT_EQ(r.value(0, QStringLiteral("nome_pasta")).toString().toStdString(), "");
        EXPECT_EQ(r.value(0, QStringLiteral("nome_arquivo")).toString(),
                  QStringLiteral("X_FBK.zip"));
    }
}

TEST_F(EnvioTest, ARowTheServerCannotTakeWaitsInTheOutboxAndIsWrittenOnce) {
    for (const char* status : {"0", "1"}) {
        log_.clear();
        ContextoEnvio c = contexto(fora());
        EnviaEReporta(c, info_, arquivo_, QStringLiteral("A_%1.zip").arg(QLatin1String(status)),
                      QLatin1String(status));
        const QString prefixo = QLatin1String(status) == QLatin1String("0")
                                    ? QStringLiteral("Tentativa de conxão ")
                                    : QStringLiteral("Tentativa de conexão ");
        EXPECT_TRUE(log_.filter(prefixo + QStringLiteral("1: ")).size() == 1)
            << log_.join('\n').toStdString();
        EXPECT_TRUE(log_.filter(prefixo + QStringLiteral("2: ")).size() == 1)
            << log_.join('\n').toStdString();
    }
    EXPECT_EQ(linhas().rowCount(), 0);
    EXPECT_EQ(QFile(caixa()).permissions() & (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    EXPECT_EQ(reenvia(fora()), 2);

    // The next report writes its own row and both waiting ones.
    ContextoEnvio c = contexto(central_.params());
    EnviaEReporta(c, info_, arquivo_, QStringLiteral("B.zip"), QStringLiteral("0"));
    db::SqlResult r = linhas();
    ASSERT_EQ(r.rowCount(), 3);
    QStringList nomes;
    for (int i = 0; i < r.rowCount(); ++i) {
        nomes << r.value(i, QStringLiteral("nome_arquivo")).toString();
    }
    nomes.sort();
    EXPECT_EQ(nomes, (QStringList{QStringLiteral("A_0.zip"), QStringLiteral("A_1.zip"),
                                  QStringLiteral("B.zip")}));

    // Nothing waits any more, and a retry call writes nothing twice.
    EXPECT_EQ(reenvia(central_.params()), 0);
    EXPECT_EQ(linhas().rowCount(), 3);
}

TEST_F(EnvioTest, AnOutboxRowAlreadyInTheTableIsNotWrittenAgain) {
    // The server took the row but its answer was lost: the row is in the table and in the
    // outbox.
    ContextoEnvio c = contexto(fora());
    EnviaEReporta(c, info_, arquivo_, QStringLiteral("A.zip"), QStringLiteral("0"));
    ContextoEnvio bom = contexto(central_.params(), false);
    EnviaEReporta(bom, info_, arquivo_, QStringLiteral("A.zip"), QStringLiteral("0"));
    ASSERT_EQ(linhas().rowCount(), 1);
    EXPECT_EQ(reenvia(central_.params()), 0);
    EXPECT_EQ(linhas().rowCount(), 1);
}

// The connection and the outbox belong to a use further down (the report came inside the
// wait of an outbox retry): the retry is not disturbed, the report's row joins the outbox
// when that use ends, and the next retry writes it once.
TEST_F(EnvioTest, AReportWithoutTheConnectionKeepsItsRowForWhenTheUseEnds) {
    ConexaoCentral conexao(central_.params(), caixa());
    {
        UsoCentral daRetentativa(conexao);
        ASSERT_TRUE(daRetentativa);
        UsoCentral daExecucao(conexao);
        ASSERT_FALSE(daExecucao);
        ContextoEnvio c = contexto(daExecucao);
        EXPECT_TRUE(
            EnviaEReporta(c, info_, arquivo_, QStringLiteral("A.zip"), QStringLiteral("0")));
        EXPECT_FALSE(info_.relatorioGravado);
        EXPECT_TRUE(log_.contains(QStringLiteral(
            "O registro do envio foi guardado para ser gravado na próxima conexão.")))
            << log_.join('\n').toStdString();
        // Nothing touched while the other use holds them.
        EXPECT_FALSE(QFile::exists(caixa()));
        EXPECT_FALSE(daRetentativa.conexao().isOpen());
    }
    EXPECT_EQ(t::readFile(caixa()).count(QStringLiteral("A.zip")), 1);
    EXPECT_EQ(linhas().rowCount(), 0);
    EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), 0);
    EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), 0);
    const db::SqlResult r = linhas();
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.value(0, QStringLiteral("nome_arquivo")).toString(), QStringLiteral("A.zip"));
}

// The outbox retry while the connection is in use (it ticked inside a report's wait):
// skipped, the outbox as it was; the next one writes the row.
TEST_F(EnvioTest, TheRetrySkipsWhileTheConnectionIsInUse) {
    ContextoEnvio c = contexto(fora());
    EnviaEReporta(c, info_, arquivo_, QStringLiteral("A.zip"), QStringLiteral("0"));
    const QString antes = t::readFile(caixa());
    ASSERT_TRUE(antes.contains(QStringLiteral("A.zip")));

    ConexaoCentral conexao(central_.params(), caixa());
    {
        UsoCentral doRelatorio(conexao);
        EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), std::nullopt);
        EXPECT_EQ(t::readFile(caixa()), antes);
        EXPECT_FALSE(doRelatorio.conexao().isOpen());
    }
    EXPECT_EQ(linhas().rowCount(), 0);
    EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), 0);
    EXPECT_EQ(linhas().rowCount(), 1);
}

// The central database cannot be reached and the program folder is full: the row the outbox
// cannot keep is told in the run log and the program log and waits in memory; the rows the
// outbox held stay there. With room and the database back, the next report or the next
// retry of the same process writes them all.
TEST_F(EnvioTest, ARowAFullProgramFolderCannotKeepWaitsInMemoryUntilTheDatabaseIsBack) {
    t::PrivateServer servidor(QStringLiteral("mariadb"), 140);
    servidor.start();
    db::MySqlParams login = t::mariaDbParams();
    login.port = servidor.port();
    login.connectTimeoutSeconds = 5;
    t::CentralDb central(login);
    const QString pasta = dir_ + QStringLiteral("/programa");
    const QString caixa = pasta + QLatin1Char('/') + QLatin1String(NomeCaixaSaida);
    ProgramLog::setFolder(dir_); // the program log is not what this test fills up
    const QString aviso =
        QStringLiteral("Não foi possível guardar o registro do envio em ") + caixa;

    for (const bool pelaRetentativa : {false, true}) {
        SCOPED_TRACE(pelaRetentativa ? "the next retry" : "the next report");
        DiscoPequeno disco(pasta, QStringLiteral("64k"));
        ASSERT_TRUE(disco.montado());
        // The outbox already holds rows that fill its first page: the next row needs room.
        QByteArray texto;
        QStringList esperados;
        for (int i = 0; texto.size() + linhaDaCaixa(QStringLiteral("A00.zip")).size() <= 4096;
             ++i) {
            esperados << QStringLiteral("A%1.zip").arg(i, 2, 10, QLatin1Char('0'));
            texto += linhaDaCaixa(esperados.last());
        }
        t::writeFile(caixa, texto);
        disco.enche(QStringLiteral("enchimento"));
        servidor.stop();

        ConexaoCentral conexao(central.params(), caixa);
        log_.clear();
        {
            UsoCentral uso(conexao);
            ContextoEnvio c = contexto(uso);
            EnviaEReporta(c, info_, arquivo_, QStringLiteral("B.zip"), QStringLiteral("0"));
        }
        esperados << QStringLiteral("B.zip");
        EXPECT_FALSE(info_.relatorioGravado);
        EXPECT_EQ(log_.filter(aviso).size(), 1) << log_.join('\n').toStdString();
        EXPECT_TRUE(t::readFile(ProgramLog::filePath()).contains(aviso));
        {
            QFile f(caixa);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), texto); // the rows it held are not lost
        }
        // Still no database: every row still waits.
        EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), esperados.size());

        QFile::remove(pasta + QStringLiteral("/enchimento"));
        servidor.start();
        if (pelaRetentativa) {
            EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), 0);
        } else {
            UsoCentral uso(conexao);
            ContextoEnvio c = contexto(uso);
            EnviaEReporta(c, info_, arquivo_, QStringLiteral("C.zip"), QStringLiteral("0"));
            EXPECT_TRUE(info_.relatorioGravado);
            esperados << QStringLiteral("C.zip");
        }
        EXPECT_EQ(ReenviaRelatoriosPendentes(conexao), 0);
        db::MySqlConnection sql;
        central.connect(sql);
        esperados.sort();
        EXPECT_EQ(nomesGravados(sql), esperados);
        sql.execute(QStringLiteral("delete from envio_autom"));
    }
}

// A row whose value the central database refuses (too long for its column) does not stop
// the rows after it; a connection failure is no refusal; the second refusal for the same
// reason moves it aside, with a program-log line naming the reason. The outbox here is
// written as the agent has always written it.
TEST_F(EnvioTest, ARowTheServerRefusesTwiceIsMovedAsideAndTheOthersGoOn) {
    ProgramLog::setFolder(dir_);
    const QString recusados = CaixaRecusados(caixa());
    t::writeFile(caixa(),
                 linhaDaCaixa(QStringLiteral("A.zip")) +
                     linhaDaCaixa(QStringLiteral("L.zip"), QString(300, QLatin1Char('h'))) +
                     linhaDaCaixa(QStringLiteral("C.zip")));

    EXPECT_EQ(reenvia(central_.params()), 1);
    EXPECT_EQ(nomesGravados(sql_), (QStringList{QStringLiteral("A.zip"), QStringLiteral("C.zip")}));
    EXPECT_FALSE(QFile::exists(recusados));

    EXPECT_EQ(reenvia(fora()), 1);
    EXPECT_EQ(reenvia(fora()), 1);
    EXPECT_FALSE(QFile::exists(recusados));
    EXPECT_TRUE(t::readFile(caixa()).contains(QStringLiteral("L.zip")));

    EXPECT_EQ(reenvia(central_.params()), 0);
    EXPECT_FALSE(t::readFile(caixa()).contains(QStringLiteral("L.zip")));
    ASSERT_TRUE(QFile::exists(recusados));
    EXPECT_TRUE(t::readFile(recusados).contains(QStringLiteral("L.zip")));
    EXPECT_EQ(QFile(recusados).permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const QStringList programa =
        t::readFile(ProgramLog::filePath()).split(QLatin1Char('\n')).filter(recusados);
    ASSERT_EQ(programa.size(), 1);
    EXPECT_TRUE(programa[0].contains(QStringLiteral("Data too long"))) << programa[0].toStdString();

    EXPECT_EQ(reenvia(central_.params()), 0);
    EXPECT_EQ(nomesGravados(sql_), (QStringList{QStringLiteral("A.zip"), QStringLiteral("C.zip")}));
}

// A report's own row refused on both attempts for the same reason is moved aside at once
// (the run log says why), and the rows waiting in the outbox still go.
TEST_F(EnvioTest, AReportRowRefusedOnBothAttemptsIsMovedAsideAndTheOutboxStillGoes) {
    t::writeFile(caixa(), linhaDaCaixa(QStringLiteral("A.zip")));
    info_.host = QString(300, QLatin1Char('h'));
    ContextoEnvio c = contexto(central_.params());
    EnviaEReporta(c, info_, arquivo_, QStringLiteral("L.zip"), QStringLiteral("0"));
    EXPECT_FALSE(info_.relatorioGravado);
    EXPECT_EQ(nomesGravados(sql_), QStringList{QStringLiteral("A.zip")});
    EXPECT_TRUE(t::readFile(CaixaRecusados(caixa())).contains(QStringLiteral("L.zip")));
    EXPECT_FALSE(t::readFile(caixa()).contains(QStringLiteral("L.zip")));
    const QStringList linha = log_.filter(CaixaRecusados(caixa()));
    ASSERT_EQ(linha.size(), 1) << log_.join('\n').toStdString();
    EXPECT_TRUE(linha[0].contains(QStringLiteral("Data too long"))) << linha[0].toStdString();
    EXPECT_EQ(reenvia(central_.params()), 0);
}

TEST(PastaRemotaBackup, YearMonthSystemEntity) {
    EXPECT_EQ(PastaRemotaBackup(QStringLiteral("/bkp"), QDateTime(QDate(2020, 3, 9), QTime()),
                                QStringLiteral("Contabilidade"), QStringLiteral("E123")),
              QStringLiteral("/bkp/2020/03/Contabilidade/E123/"));
    EXPECT_EQ(PastaRemotaBackup(QStringLiteral("/bkp"), QDateTime(QDate(2020, 11, 9), QTime()),
                                QStringLiteral("S"), QStringLiteral("E")),
              QStringLiteral("/bkp/2020/11/S/E/"));
}

TEST(PastaRemotaBackup, ASystemOrEntityThatIsNotOneLevelGivesNoFolder) {
    const QDateTime data(QDate(2020, 3, 9), QTime());
    const std::pair<const char*, const char*> casos[] = {
        {"Contabilidade", "../../../../espelho/ESCAPED"},
        {"Contabilidade", "E\\1"},
        {"Contabilidade", ""},
        {"..", "E123"},
        {"a/b", "E123"},
    };
    for (const auto& [sistema, entidade] : casos) {
        EXPECT_EQ(PastaRemotaBackup(QStringLiteral("/bkp"), data, QString::fromUtf8(sistema),
                                    QString::fromUtf8(entidade))
                      .toStdString(),
                  "")
            << sistema << " | " << entidade;
    }
}

// The central database's own server dies or hangs between the upload and its row (the
// test's own MariaDB, killed or stopped from inside the upload): the archive counts as
// sent, the row waits in the outbox after a bounded wait, and once the server is back
// the heartbeat's retry writes it exactly once.
TEST_F(EnvioTest, ACentralServerThatDiesOrHangsDuringTheReportKeepsTheRowForLater) {
    for (const bool congela : {false, true}) {
        SCOPED_TRACE(congela ? "hung (SIGSTOP)" : "killed (SIGKILL)");
        QFile::remove(caixa());
        log_.clear();
        t::PrivateServer mariadb(QStringLiteral("mariadb"), congela ? 310 : 300);
        mariadb.start();
        db::MySqlParams servidor = t::mariaDbParams();
        servidor.port = mariadb.port();
        servidor.connectTimeoutSeconds = 5;
        t::CentralDb central(servidor);

        ContextoEnvio c = contexto(central.params());
        c.FtpUpload = [&mariadb, congela](const QString&, const QString&, const QString&,
                                          const QString&, int) {
            congela ? mariadb.freeze() : mariadb.kill();
            return true;
        };
        QElapsedTimer relogio;
        relogio.start();
        EXPECT_TRUE(
            EnviaEReporta(c, info_, arquivo_, QStringLiteral("K.zip"), QStringLiteral("0")));
        const qint64 segundos = relogio.elapsed() / 1000;
        EXPECT_FALSE(info_.relatorioGravado);
        EXPECT_EQ(info_.StatusSendFTP, QStringLiteral("0"));
        EXPECT_EQ(log_.filter(QStringLiteral("O registro do envio foi guardado")).size(), 1)
            << log_.join('\n').toStdString();
        // Two attempts, each bounded by the connection's time-outs (at most 120 s for a
        // reply): never a hang.
        EXPECT_LT(segundos, 300) << "the report waited " << segundos << " s";
        std::cout << (congela ? "hung" : "killed") << " server: report gave up after " << segundos
                  << " s\n";

        congela ? mariadb.thaw() : mariadb.start();
        EXPECT_EQ(reenvia(central.params()), 0);
        EXPECT_EQ(reenvia(central.params()), 0);
        db::MySqlConnection sql;
        central.connect(sql);
        const db::SqlResult r =
            sql.query(QStringLiteral("select nome_arquivo, corrompido from envio_autom"));
        ASSERT_EQ(r.rowCount(), 1);
        EXPECT_EQ(r.value(0, QStringLiteral("nome_arquivo")).toString(), QStringLiteral("K.zip"));
        EXPECT_EQ(r.value(0, QStringLiteral("corrompido")).toInt(), 0);
    }
}
