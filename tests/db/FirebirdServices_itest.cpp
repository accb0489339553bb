#include "db/DatabaseLocation.h"
#include "db/FirebirdClient.h"
#include "support/PrivateServer.h"
#include "support/SampleBackup.h"
#include "support/TestEnv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <gtest/gtest.h>

using backupov::db::DatabaseLocation;
using backupov::db::esperaServidorSoltarBanco;
using backupov::db::FbBackupOptions;
using backupov::db::FbConnection;
using backupov::db::FbConnectParams;
using backupov::db::FbRestoreOptions;
using backupov::db::FbServices;
using backupov::db::FirebirdError;
namespace test = backupov::test;

namespace {

class FirebirdServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratchDir(QStringLiteral("fbsvc"));
        database_ = dir_ + QStringLiteral("/origem.fdb");
        FbConnection c;
        c.setParams(params(database_));
        c.createDatabase();
        c.execute(QStringLiteral("CREATE TABLE ROWS_ (ID INTEGER NOT NULL PRIMARY KEY, "
                                 "NAME VARCHAR(40), DATA BLOB SUB_TYPE BINARY)"));
        c.execute(QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN "
                                 "WHILE (I < 1000) DO BEGIN "
                                 "INSERT INTO ROWS_ VALUES (:I, 'linha ' || :I || ' ação', "
                                 "LPAD('', MOD(:I, 97), 'x')); I = I + 1; END END"));
        c.close();
        // The tests hand the database to the service at once.
        esperaServidorSoltarBanco(database_, 10000);
        services_.attach(server(), test::firebirdUser(), test::firebirdPassword());
    }

    static QString server() {
        return DatabaseLocation::parse(test::firebirdLocation(QStringLiteral("/x"))).serverString();
    }

    static FbConnectParams params(const QString& path) {
        FbConnectParams p;
        p.location = test::firebirdLocation(path);
        p.user = test::firebirdUser();
        p.password = test::firebirdPassword();
        return p;
    }

    // Row count and a sum over every column of the table, as one text.
    static QString fingerprint(const QString& path) {
        FbConnection c;
        c.setParams(params(path));
        c.open();
        const auto r = c.query(
            QStringLiteral("SELECT COUNT(*) AS N, SUM(ID) AS S, SUM(CHAR_LENGTH(NAME)) AS L, "
                           "SUM(OCTET_LENGTH(DATA)) AS D FROM ROWS_"));
        const QString texto = QStringList{r.value(0, QStringLiteral("N")).toString(),
                                          r.value(0, QStringLiteral("S")).toString(),
                                          r.value(0, QStringLiteral("L")).toString(),
                                          r.value(0, QStringLiteral("D")).toString()}
                                  .join(QLatin1Char('/'));
        c.close();
        esperaServidorSoltarBanco(path, 10000);
        return texto;
    }

    QString dir_;
    QString database_;
    FbServices services_;
};

} // namespace

TEST_F(FirebirdServicesTest, BackupAndRestoreRoundTrip) {
    const QString backupFile = dir_ + QStringLiteral("/copia.fbk");
    FbBackupOptions backup;
    backup.ignoreChecksums = true;
    backup.ignoreLimbo = true;
    backup.noGarbageCollection = true;
    backup.nonTransportable = true;
    backup.verbose = true;
    QStringList lines;
    services_.backup(database_, backupFile, backup, [&](const QString& line) { lines << line; });
    EXPECT_GT(lines.size(), 10);
    EXPECT_TRUE(lines.filter(QStringLiteral("gbak:")).size() == lines.size())
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(lines.filter(QStringLiteral("ROWS_")).isEmpty());
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')));
    }
    EXPECT_GT(QFile(backupFile).size(), 0);

    const QString restored = dir_ + QStringLiteral("/restaurado.fdb");
    FbRestoreOptions restore;
    restore.replace = true;
    restore.create = true;
    restore.verbose = true;
    QStringList restoreLines;
    services_.restore(backupFile, restored, restore,
                      [&](const QString& line) { restoreLines << line; });
    EXPECT_GT(restoreLines.size(), 10);

    EXPECT_EQ(fingerprint(restored).toStdString(), fingerprint(database_).toStdString());
    EXPECT_TRUE(fingerprint(restored).startsWith(QStringLiteral("1000/")));

    // Without verbose the caller gets no line (the restore still checks its own end).
    restore.verbose = false;
    QStringList quiet;
    services_.restore(backupFile, restored, restore, [&](const QString& line) { quiet << line; });
    EXPECT_TRUE(quiet.isEmpty()) << quiet.join(QLatin1Char('\n')).toStdString();
}

// The server keeps an exclusive lock on an open database file and lets go of it some
// moments after the last attachment ends; the wait sees both.
TEST_F(FirebirdServicesTest, TheWaitForTheServerToLetGoSeesItsLock) {
    {
        FbConnection c;
        c.setParams(params(database_));
        c.open();
        EXPECT_FALSE(esperaServidorSoltarBanco(database_, 300));
        c.close();
    }
    EXPECT_TRUE(esperaServidorSoltarBanco(database_, 10000));
    EXPECT_TRUE(esperaServidorSoltarBanco(dir_ + QStringLiteral("/nao-existe.fdb"), 0));
}

TEST_F(FirebirdServicesTest, FailuresCarryTheServersMessage) {
    const QString backupFile = dir_ + QStringLiteral("/copia.fbk");
    services_.backup(database_, backupFile, {});

    // A backup file cut short (a copy that stopped half-way): the server would restore
    // what is there and call it a success.
    const QString cortado = dir_ + QStringLiteral("/cortado.fbk");
    {
        QFile inteiro(backupFile);
        ASSERT_TRUE(inteiro.open(QIODevice::ReadOnly));
        const QByteArray bytes = inteiro.readAll();
        QFile parte(cortado);
        ASSERT_TRUE(parte.open(QIODevice::WriteOnly));
        parte.write(bytes.left(bytes.size() * 6 / 10));
    }

    const QString missing = dir_ + QStringLiteral("/nao-existe.fdb");
    const struct {
        const char* name;
        bool backup;
        QString from;
        QString to;
        const char* says;
    } cases[] = {
        {"backup of a missing database", true, missing, dir_ + QStringLiteral("/x.fbk"),
         "No such file"},
        {"restore of a missing backup", false, dir_ + QStringLiteral("/nao-existe.fbk"),
         dir_ + QStringLiteral("/y.fdb"), "cannot open backup file"},
        {"restore of a file that is no backup", false, database_, dir_ + QStringLiteral("/z.fdb"),
         "backup"},
        {"restore onto an existing database without replace", false, backupFile, database_,
         "already exists"},
        {"restore of a backup file cut short", false, cortado, dir_ + QStringLiteral("/w.fdb"),
         "incompleto"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            try {
                if (tc.backup) {
                    FbBackupOptions o;
                    o.verbose = verbose;
                    services_.backup(tc.from, tc.to, o);
                } else {
                    FbRestoreOptions o;
                    o.create = true;
                    o.verbose = verbose;
                    services_.restore(tc.from, tc.to, o);
                }
                ADD_FAILURE() << "succeeded";
            } catch (const FirebirdError& e) {
                EXPECT_TRUE(e.message().contains(QLatin1String(tc.says))) << e.what();
                EXPECT_TRUE(e.message().contains(tc.from)) << e.what();
                EXPECT_FALSE(e.message().contains(test::firebirdPassword())) << e.what();
            }
            // What the server made of the cut backup stays behind (the restore of a whole
            // file replaces it; the backup run removes its own): gone before the next try.
            QFile::remove(dir_ + QStringLiteral("/w.fdb"));
        }
    }
    // The database a failed restore would have replaced is intact, and the attachment
    // still runs services.
    EXPECT_TRUE(fingerprint(database_).startsWith(QStringLiteral("1000/")));
    services_.backup(database_, dir_ + QStringLiteral("/depois.fbk"), {});
    EXPECT_GT(QFile(dir_ + QStringLiteral("/depois.fbk")).size(), 0);
}

TEST_F(FirebirdServicesTest, AttachFailsWithoutThePassword) {
    const QString wrong = QStringLiteral("Senha-Errada-4711");
    FbServices s;
    try {
        s.attach(server(), test::firebirdUser(), wrong);
        ADD_FAILURE() << "attached";
    } catch (const FirebirdError& e) {
        EXPECT_TRUE(e.message().contains(server())) << e.what();
        EXPECT_TRUE(e.message().contains(QLatin1String("password"))) << e.what();
        EXPECT_FALSE(e.message().contains(wrong)) << e.what();
    }
    EXPECT_FALSE(s.isAttached());
    EXPECT_THROW(s.backup(database_, dir_ + QStringLiteral("/x.fbk"), {}), FirebirdError);
}

// A restore that meets the server in the moment it lets go of a database (its stat() of
// the file fails with EBADF: a server of the test's own, with that failure injected as
// many times as the file beside the database says) is run again; when the failure does
// not end, the restore fails with the server's message.
TEST(FirebirdServicesLettingGo, ARestoreThatMeetsTheServerLettingGoIsRunAgain) {
    test::PrivateServer servidor(QStringLiteral("firebird"), 170);
    servidor.setPreload(QStringLiteral(BACKUPOV_FAULT_LOST_DESCRIPTOR));
    servidor.start();
    const QString host = QStringLiteral("127.0.0.1/%1").arg(servidor.port());
    const QString dir = test::scratchDir(QStringLiteral("fbsvc-solto"));
    const QString backup = test::criaBackupAmostra(dir, 300, host);
    const QString original = test::conteudoAmostra(dir + QStringLiteral("/origem.fdb"), host);
    ASSERT_EQ(original.toStdString(), "300/44850");
    FbServices servicos;
    servicos.attach(host, test::firebirdUser(), test::firebirdPassword());

    struct Caso {
        const char* nome;
        QString destino;
        bool substitui; // over a database that is there
        int falhas;
        bool restaura;
    };
    // Over a database that is there the server shrugs off its first failures on the old
    // file; five make the first attempt fail.
    const std::vector<Caso> casos = {
        {"replace, a first attempt that fails",
         dir + QStringLiteral("/subst-descritor-perdido.fdb"), true, 5, true},
        {"new database, a first attempt that fails",
         dir + QStringLiteral("/novo-descritor-perdido.fdb"), false, 1, true},
        {"replace, a failure that does not end",
         dir + QStringLiteral("/sempre-descritor-perdido.fdb"), true, 1000, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        FbRestoreOptions opcoes;
        opcoes.replace = c.substitui;
        if (c.substitui) {
            servicos.restore(backup, c.destino, opcoes);
        }
        const QString contador = c.destino + QStringLiteral(".falhas");
        test::writeFile(contador, QString::number(c.falhas));
        QElapsedTimer relogio;
        relogio.start();
        if (c.restaura) {
            ASSERT_NO_THROW(servicos.restore(backup, c.destino, opcoes));
            // The failure did happen, and the restore was run again after it.
            EXPECT_EQ(test::readFile(contador).trimmed().toStdString(), "0");
            EXPECT_EQ(test::conteudoAmostra(c.destino, host), original);
        } else {
            try {
                servicos.restore(backup, c.destino, opcoes);
                ADD_FAILURE() << "restored";
            } catch (const FirebirdError& e) {
                EXPECT_TRUE(e.message().contains(QLatin1String("fstat"))) << e.what();
                EXPECT_TRUE(e.message().contains(c.destino)) << e.what();
            }
            // Run again, a few times, not for ever.
            const int falhou = c.falhas - test::readFile(contador).trimmed().toInt();
            EXPECT_GE(falhou, 3);
            EXPECT_LT(falhou, 100);
            EXPECT_LT(relogio.elapsed(), 60000);
        }
    }
}
