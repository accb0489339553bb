// `backup-ov status` as a process, after real backups: what it reads of the state file the
// runs write, its text and JSON forms and its exit codes (the verdict itself is unit-tested
// in tests/backup/BackupStatus_test.cpp).

#include "app/commands/CommandSite.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;
using t::Execucao;

namespace {

class StatusCommandTest : public t::BackupCommandTest {};

QJsonObject sistemaDoStatus(const QString& saida, int codigo) {
    const QJsonArray lista =
        QJsonDocument::fromJson(saida.toUtf8()).object().value(QStringLiteral("systems")).toArray();
    for (const QJsonValue& v : lista) {
        if (v.toObject().value(QStringLiteral("code")).toInt() == codigo) {
            return v.toObject();
        }
    }
    return {};
}

} // namespace

// A site upgraded with its old settings file (no SenhaBancos, no Gbak): the backup runs,
// the program log names the missing keys, and `status` then reports the run and ends 0.
TEST_F(StatusCommandTest, StatusAfterARealBackupWithAnOlderSettingsFileEndsWithZero) {
    QString ini = t::readFile(ini_);
    t::trocaChave(ini, QStringLiteral("Firebird"), QStringLiteral("SenhaRestauracao"),
                  t::firebirdPassword());
    ini.remove(QRegularExpression(QStringLiteral("^(SenhaBancos|Gbak|ManterBackupsLocais|"
                                                 "IdadeMaximaBackupHoras)=.*\n"),
                                  QRegularExpression::MultilineOption));
    t::writeFile(ini_, ini);

    const Execucao semEstado = agente({QStringLiteral("status")});
    EXPECT_EQ(semEstado.codigo, 1);
    EXPECT_TRUE(semEstado.erro.contains(QStringLiteral("nenhum backup registrado")) &&
                semEstado.erro.contains(QStringLiteral("estado_backups.json")))
        << semEstado.erro.toStdString();

    const Execucao r = backup(QStringLiteral("3"));
    ASSERT_EQ(r.codigo, 0) << r.erro.toStdString() << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("A chave [Firebird] SenhaBancos não está em")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("A chave [Firebird] Gbak não está em")));
    EXPECT_FALSE(log().contains(t::firebirdPassword()));

    const Execucao s = agente({QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_EQ(s.codigo, 0) << s.saida.toStdString() << s.erro.toStdString();
    const QJsonObject raiz = QJsonDocument::fromJson(s.saida.toUtf8()).object();
    EXPECT_TRUE(raiz.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(raiz.value(QStringLiteral("max_age_hours")).toInt(), 26);
    // Only the selected system (4 is not).
    ASSERT_EQ(raiz.value(QStringLiteral("systems")).toArray().size(), 1) << s.saida.toStdString();
    const QJsonObject g = sistemaDoStatus(s.saida, 3);
    const QStringList zips = bkp();
    ASSERT_EQ(zips.size(), 1);
    const QString zip = dir_ + QStringLiteral("/bancos/BKP/") + zips[0];
    EXPECT_EQ(g.value(QStringLiteral("outcome")).toString(), QStringLiteral("verified"));
    EXPECT_EQ(g.value(QStringLiteral("archive")).toString(), zip);
    EXPECT_EQ(static_cast<qint64>(g.value(QStringLiteral("size")).toDouble()),
              QFileInfo(zip).size());
    EXPECT_FALSE(g.value(QStringLiteral("upload_on")).toBool());
    EXPECT_FALSE(g.value(QStringLiteral("uploaded")).toBool());
    EXPECT_FALSE(g.value(QStringLiteral("reported")).toBool());
    EXPECT_TRUE(g.value(QStringLiteral("ok")).toBool());
    EXPECT_LT(g.value(QStringLiteral("last_verified_age_hours")).toDouble(), 0.5);
    const QDateTime ultima =
        QDateTime::fromString(g.value(QStringLiteral("last_run")).toString(), Qt::ISODate);
    EXPECT_LT(std::abs(ultima.secsTo(QDateTime::currentDateTime())), 600);

    const Execucao texto = agente({QStringLiteral("status")});
    EXPECT_EQ(texto.codigo, 0);
    EXPECT_TRUE(texto.saida.startsWith(QStringLiteral("OK "))) << texto.saida.toStdString();
    EXPECT_TRUE(texto.saida.contains(zips[0]));

    // Usage errors and a settings file that cannot be read end with 2.
    EXPECT_EQ(agente({QStringLiteral("status"), QStringLiteral("--xml")}).codigo, 2);
    EXPECT_EQ(t::executaAgente({QStringLiteral("--config"),
                                dir_ + QStringLiteral("/nao-existe.ini"), QStringLiteral("status")},
                               ambiente())
                  .codigo,
              2);
}

// A backup older than the threshold, and a selected system whose database did not answer:
// `status` ends 1 and says which.
TEST_F(StatusCommandTest, StatusEndsWithOneForAnOldBackupOrAFailedSystem) {
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 1 WHERE CODIGO = 4"));
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n4=%2\n")
                     .arg(t::firebirdLocation(gestao_),
                          t::firebirdLocation(dir_ + QStringLiteral("/bancos/NAO.FDB"))));
    const Execucao todos = t::executaAgente(
        {QStringLiteral("--config"), ini_, QStringLiteral("backup"), QStringLiteral("--all")},
        ambiente(), {}, 300000);
    ASSERT_NE(todos.codigo, -1) << "did not end within five minutes";
    EXPECT_EQ(todos.codigo, 1);

    const QStringList status = {QStringLiteral("--config"), ini_, QStringLiteral("status"),
                                QStringLiteral("--json")};
    Execucao s = t::executaAgente(status, ambiente());
    EXPECT_EQ(s.codigo, 1) << s.saida.toStdString();
    EXPECT_FALSE(
        QJsonDocument::fromJson(s.saida.toUtf8()).object().value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(sistemaDoStatus(s.saida, 3).value(QStringLiteral("ok")).toBool())
        << s.saida.toStdString();
    const QJsonObject folha = sistemaDoStatus(s.saida, 4);
    EXPECT_EQ(folha.value(QStringLiteral("outcome")).toString(), QStringLiteral("unreachable"));
    EXPECT_FALSE(folha.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(folha.value(QStringLiteral("last_verified")).isNull());
    Execucao texto = t::executaAgente(status.mid(0, 3), ambiente());
    EXPECT_EQ(texto.codigo, 1);
    EXPECT_TRUE(texto.saida.contains(QStringLiteral("FALHA "))) << texto.saida.toStdString();

    // System 4 no longer selected: what is left is system 3, made 30 hours old.
    t::writeFile(dir_ + QStringLiteral("/pf/Orvane/ServidorApl/OVSCliente.ini"),
                 QStringLiteral("3=%1\n").arg(t::firebirdLocation(gestao_)));
    banco_.execute(QStringLiteral("UPDATE SISTEMAS SET BACKUP = 0 WHERE CODIGO = 4"));
    ASSERT_EQ(backup(QStringLiteral("3")).codigo, 0);
    const QString arquivo = dir_ + QStringLiteral("/programa/estado_backups.json");
    QJsonObject raiz = QJsonDocument::fromJson(t::readFile(arquivo).toUtf8()).object();
    QJsonArray sistemas = raiz.value(QStringLiteral("sistemas")).toArray();
    QJsonArray selecionados;
    selecionados.append(QJsonObject{{QStringLiteral("codigo"), 3},
                                    {QStringLiteral("sistema"), QStringLiteral("GESTÃO")}});
    for (qsizetype i = 0; i < sistemas.size(); ++i) {
        QJsonObject o = sistemas[i].toObject();
        o.insert(QStringLiteral("ultimoVerificado"),
                 QDateTime::currentDateTimeUtc().addSecs(-30 * 3600).toString(Qt::ISODate));
        sistemas[i] = o;
    }
    raiz.insert(QStringLiteral("sistemas"), sistemas);
    raiz.insert(QStringLiteral("selecionados"), selecionados);
    t::writeFile(arquivo, QString::fromUtf8(QJsonDocument(raiz).toJson()));
    s = t::executaAgente(status, ambiente());
    EXPECT_EQ(s.codigo, 1) << s.saida.toStdString();
    EXPECT_NEAR(
        sistemaDoStatus(s.saida, 3).value(QStringLiteral("last_verified_age_hours")).toDouble(),
        30.0, 0.2);

    // A threshold of two days makes it young enough.
    QString ini = t::readFile(ini_);
    t::trocaChave(ini, QStringLiteral("Agente"), QStringLiteral("IdadeMaximaBackupHoras"),
                  QStringLiteral("48"));
    t::writeFile(ini_, ini);
    s = t::executaAgente(status, ambiente());
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
}

// The state file is read only when it is a regular file, and only up to its cap: a FIFO in
// its place does not hold the command, a link to a device is not read, and a file over the
// cap is an error naming its size (exit 1, as for a state file that cannot be read).
TEST_F(StatusCommandTest, AStateFileThatIsNotARegularFileOrTooLargeIsAClearError) {
    const QString estado = dir_ + QStringLiteral("/programa/estado_backups.json");
    QDir().mkpath(dir_ + QStringLiteral("/programa"));
    struct Caso {
        const char* caso;
        std::function<void()> prepara;
        const char* motivo;
    };
    const std::vector<Caso> casos = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(estado).constData(), 0600), 0); },
         "é um FIFO"},
        {"a link to /dev/zero",
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), estado)); },
         "é um dispositivo"},
        {"a file of 17 MiB", [&] { t::writeFile(estado, QByteArray(17 * 1024 * 1024, ' ')); },
         "tem 17825792 bytes"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.caso);
        QFile::remove(estado);
        c.prepara();
        QElapsedTimer tempo;
        tempo.start();
        const Execucao r = agente({QStringLiteral("status")});
        EXPECT_LT(tempo.elapsed(), 20000);
        EXPECT_EQ(r.codigo, 1) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.motivo))) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(estado)) << r.erro.toStdString();
    }
}
