#include "db/FirebirdClient.h"
#include "support/TestEnv.h"

#include <QDate>
#include <QDateTime>
#include <QPointF>
#include <QTime>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using backupov::db::FbClientLibrary;
using backupov::db::FbConnection;
using backupov::db::FbConnectParams;
using backupov::db::FirebirdError;
using backupov::db::SqlResult;
namespace test = backupov::test;

namespace {

std::string show(const QVariant& v) {
    if (v.isNull()) {
        return "NULL";
    }
    const QString text = v.typeId() == QMetaType::QByteArray
                             ? QStringLiteral("%1 bytes").arg(v.toByteArray().size())
                             : v.toString().left(80);
    return std::string(v.typeName()) + "(" + text.toStdString() + ")";
}

// Same type and same value (doubles within their precision).
void expectSame(const QVariant& actual, const QVariant& expected, const char* column) {
    SCOPED_TRACE(column);
    if (expected.isNull()) {
        EXPECT_TRUE(actual.isNull()) << show(actual);
        return;
    }
    ASSERT_FALSE(actual.isNull());
    ASSERT_EQ(actual.typeId(), expected.typeId()) << show(actual) << " vs " << show(expected);
    if (expected.typeId() == QMetaType::Double) {
        EXPECT_DOUBLE_EQ(actual.toDouble(), expected.toDouble());
    } else {
        EXPECT_TRUE(actual == expected) << show(actual) << " vs " << show(expected);
    }
}

const char* const Schema[] = {
    "CREATE GENERATOR GEN_ITEM_ID",
    "CREATE TABLE ITEM ("
    " ID INTEGER NOT NULL PRIMARY KEY,"
    " N_INT INTEGER, N_BIG BIGINT, T_VAR VARCHAR(200), T_CHAR CHAR(5),"
    " N_NUM NUMERIC(15,2), N_DBL DOUBLE PRECISION,"
    " D_DATE DATE, D_TIME TIME, D_TS TIMESTAMP, B_BOOL BOOLEAN,"
    " B_TEXT BLOB SUB_TYPE TEXT, B_BIN BLOB SUB_TYPE BINARY)",
    "CREATE PROCEDURE ADD_ONE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = X + 1; END",
};

const char* const Columns[] = {"N_INT",  "N_BIG",  "T_VAR", "T_CHAR", "N_NUM",  "N_DBL",
                               "D_DATE", "D_TIME", "D_TS",  "B_BOOL", "B_TEXT", "B_BIN"};

// Its body as the server should keep it: several lines, a comment, non-ASCII text.
const QString TriggerBody = QStringLiteral("AS\n"
                                           "BEGIN\n"
                                           "  -- número automático: \"ação\" 'ok'\n"
                                           "  IF (NEW.ID IS NULL) THEN\n"
                                           "    NEW.ID = NEXT VALUE FOR GEN_ITEM_ID;\n"
                                           "END");

class FirebirdConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratchDir(QStringLiteral("fbconn"));
        location_ = test::firebirdLocation(dir_ + QStringLiteral("/test.fdb"));
        FbConnection creator;
        creator.setParams(params(location_));
        creator.createDatabase();
        for (const char* ddl : Schema) {
            creator.execute(QString::fromUtf8(ddl));
        }
        creator.execute(
            QStringLiteral("CREATE TRIGGER ITEM_BI FOR ITEM ACTIVE BEFORE INSERT POSITION 0\n") +
            TriggerBody);
    }

    static FbConnectParams params(const QString& location) {
        FbConnectParams p;
        p.location = location;
        p.user = test::firebirdUser();
        p.password = test::firebirdPassword();
        return p;
    }

    std::unique_ptr<FbConnection>
    connect(std::shared_ptr<FbClientLibrary> library = FbClientLibrary::system()) const {
        auto c = std::make_unique<FbConnection>(std::move(library));
        c->setParams(params(location_));
        c->open();
        return c;
    }

    static qlonglong count(FbConnection& c,
                           const QString& sql = QStringLiteral("SELECT COUNT(*) FROM ITEM")) {
        return c.query(sql).value(0, 0).toLongLong();
    }

    // Transactions of this attachment the server knows about, the query's own included.
    static qlonglong openTransactions(FbConnection& c) {
        return count(c, QStringLiteral("SELECT COUNT(*) FROM MON$TRANSACTIONS "
                                       "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"));
    }

    // Statements of this attachment the server still holds, the query's own included.
    static qlonglong preparedStatements(FbConnection& c) {
        return count(c, QStringLiteral("SELECT COUNT(*) FROM MON$STATEMENTS "
                                       "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"));
    }

    QString dir_;
    QString location_;
};

QString insertSql() {
    return QStringLiteral("INSERT INTO ITEM (N_INT, N_BIG, T_VAR, T_CHAR, N_NUM, N_DBL, D_DATE, "
                          "D_TIME, D_TS, B_BOOL, B_TEXT, B_BIN) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING ID");
}

} // namespace

TEST_F(FirebirdConnectionTest, BoundValuesOfEveryTypeComeBackUnchanged) {
    QByteArray binary;
    for (int i = 0; i < 70000; ++i) {
        binary.append(static_cast<char>(i % 251));
    }
    // Over 32 KiB of UTF-8: bound as a text blob rather than a VARCHAR.
    const QString longText = QStringLiteral("ação ✓ 日本 ").repeated(4000);
    const QString quoted = QStringLiteral("Ação 'aspas' \"duplas\" ✓ 日本語 😀 \\ %");
    const QString injection = QStringLiteral("x'); DELETE FROM ITEM; --");
    const QDateTime stamp(QDate(2024, 12, 31), QTime(23, 59, 59, 999));

    struct Case {
        const char* name;
        QVariantList in;  // in Columns order
        QVariantList out; // what reading the row gives back
    };
    const Case cases[] = {
        {"typical",
         {42, qlonglong(9007199254740993LL), quoted, QStringLiteral("ab"), 12345.67, 3.5e-7,
          QDate(2024, 2, 29), QTime(13, 14, 15, 123), stamp, true, longText, binary},
         {42, qlonglong(9007199254740993LL), quoted, QStringLiteral("ab   "), 12345.67, 3.5e-7,
          QDate(2024, 2, 29), QTime(13, 14, 15, 123), stamp, true, longText, binary}},
        {"extremes",
         {int(-2147483647 - 1), qlonglong(-9223372036854775807LL - 1), QString(""),
          QStringLiteral("çã"), -0.01, 0.0, QDate(1, 1, 1), QTime(0, 0),
          QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999)), false, QString(""),
          QByteArray("")},
         {int(-2147483647 - 1), qlonglong(-9223372036854775807LL - 1), QString(""),
          QStringLiteral("çã   "), -0.01, 0.0, QDate(1, 1, 1), QTime(0, 0),
          QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999)), false, QString(""),
          QByteArray("")}},
        {"injection text and texts the server converts",
         {QStringLiteral("17"), QStringLiteral("-5"), injection, QStringLiteral("abcde"),
          QStringLiteral("-0.05"), 2, QStringLiteral("2020-01-02"), QStringLiteral("10:20:30"),
          QStringLiteral("2021-03-04 05:06:07"), QVariant(), QStringLiteral("curto"),
          QByteArray("\0\1\2", 3)},
         {17, qlonglong(-5), injection, QStringLiteral("abcde"), -0.05, 2.0, QDate(2020, 1, 2),
          QTime(10, 20, 30), QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7)), QVariant(),
          QStringLiteral("curto"), QByteArray("\0\1\2", 3)}},
        {"nulls, plain and typed",
         {QVariant(), QVariant(QMetaType::fromType<qlonglong>()), QVariant(), QVariant(),
          QVariant(QMetaType::fromType<double>()), QVariant(), QDate(), QTime(), QDateTime(),
          QVariant(QMetaType::fromType<bool>()), QVariant(), QVariant()},
         QVariantList(12, QVariant())},
    };

    auto c = connect();
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const SqlResult inserted = c->query(insertSql(), tc.in);
        ASSERT_EQ(inserted.rowCount(), 1);
        const QVariant id = inserted.value(0, QStringLiteral("id"));
        ASSERT_EQ(id.typeId(), QMetaType::Int) << show(id); // the trigger gave it

        const SqlResult row = c->query(QStringLiteral("SELECT * FROM ITEM WHERE ID = ?"), {id});
        ASSERT_EQ(row.rowCount(), 1);
        for (int i = 0; i < 12; ++i) {
            expectSame(row.value(0, QString::fromLatin1(Columns[i])), tc.out[i], Columns[i]);
        }
    }
    EXPECT_EQ(count(*c), 4);
}

TEST_F(FirebirdConnectionTest, ColumnsAreFoundByTheirAliasIgnoringCase) {
    auto c = connect();
    const SqlResult r = c->query(QStringLiteral("SELECT 1 AS \"lower_alias\", 2 AS UPPER_ALIAS, "
                                                "3 AS \"Mixed Case\" FROM RDB$DATABASE"));
    EXPECT_EQ(r.columns(),
              QStringList({QStringLiteral("lower_alias"), QStringLiteral("UPPER_ALIAS"),
                           QStringLiteral("Mixed Case")}));
    EXPECT_EQ(r.value(0, QStringLiteral("LOWER_ALIAS")).toInt(), 1);
    EXPECT_EQ(r.value(0, QStringLiteral("upper_alias")).toInt(), 2);
    EXPECT_EQ(r.value(0, QStringLiteral("mixed case")).toInt(), 3);
}

TEST_F(FirebirdConnectionTest, ReadsNarrowScaledAndBinaryColumns) {
    auto c = connect();
    const SqlResult r = c->query(
        QStringLiteral("SELECT CAST(-7 AS SMALLINT) AS S, CAST(-12.5 AS NUMERIC(4,1)) AS SN, "
                       "CAST(123456.789 AS DECIMAL(9,3)) AS LN, CAST(2.5 AS FLOAT) AS F, "
                       "X'00FF41' AS OCT, CAST(? AS CHAR(4) CHARACTER SET OCTETS) AS OCTCHAR "
                       "FROM RDB$DATABASE"),
        {QByteArray("\x01\x02", 2)});
    expectSame(r.value(0, QStringLiteral("S")), -7, "S");
    expectSame(r.value(0, QStringLiteral("SN")), -12.5, "SN");
    expectSame(r.value(0, QStringLiteral("LN")), 123456.789, "LN");
    expectSame(r.value(0, QStringLiteral("F")), 2.5, "F");
    expectSame(r.value(0, QStringLiteral("OCT")), QByteArray("\x00\xff\x41", 3), "OCT");
    // CHAR pads OCTETS with zero bytes
    expectSame(r.value(0, QStringLiteral("OCTCHAR")), QByteArray("\x01\x02\x00\x00", 4), "OCTCHAR");
}

TEST_F(FirebirdConnectionTest, DdlTextReachesTheServerUnchanged) {
    auto c = connect();
    const SqlResult r = c->query(QStringLiteral(
        "SELECT RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = 'ITEM_BI'"));
    ASSERT_EQ(r.rowCount(), 1);
    EXPECT_EQ(r.value(0, 0).toString().toStdString(), TriggerBody.toStdString());
}

TEST_F(FirebirdConnectionTest, RowsOfExecuteProcedureAndAffectedCounts) {
    auto c = connect();
    const SqlResult proc = c->query(QStringLiteral("EXECUTE PROCEDURE ADD_ONE(?)"), {41});
    ASSERT_EQ(proc.rowCount(), 1);
    EXPECT_EQ(proc.value(0, QStringLiteral("y")).toInt(), 42);
    EXPECT_EQ(c->execute(QStringLiteral("EXECUTE PROCEDURE ADD_ONE(?)"), {1}), 0);

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c->execute(QStringLiteral("INSERT INTO ITEM (N_INT) VALUES (?)"), {i}), 1);
    }
    EXPECT_EQ(c->execute(QStringLiteral("UPDATE ITEM SET N_BIG = 7 WHERE N_INT >= ?"), {2}), 3);
    EXPECT_EQ(c->execute(QStringLiteral("DELETE FROM ITEM WHERE N_INT < ?"), {10}), 5);
    EXPECT_EQ(c->execute(QStringLiteral("CREATE TABLE OTHER (X INTEGER)")), 0);
}

TEST_F(FirebirdConnectionTest, EachStatementCommitsOnItsOwnAndAFailureLeavesNothing) {
    auto a = connect();
    auto b = connect();
    a->execute(QStringLiteral("INSERT INTO ITEM (ID, N_INT) VALUES (1, 10)"));
    EXPECT_EQ(count(*b), 1);
    a->execute(QStringLiteral("UPDATE ITEM SET N_INT = 11 WHERE ID = 1"));
    EXPECT_EQ(b->query(QStringLiteral("SELECT N_INT FROM ITEM")).value(0, 0).toInt(), 11);

    const char* failing[] = {
        "INSERT INTO ITEM (ID) VALUES (1)", // duplicate key
        ("EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN INSERT INTO ITEM (ID) VALUES (2); "
         "UPDATE ITEM SET N_INT = 12 WHERE ID = 1; X = 1 / 0; END"),
        "INSERT INTO ITEM (ID, N_INT) VALUES (3, 1 / 0)",
    };
    for (const char* sql : failing) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(a->execute(QString::fromUtf8(sql)), FirebirdError);
        EXPECT_FALSE(a->inTransaction());
        EXPECT_EQ(count(*b), 1);
        EXPECT_EQ(b->query(QStringLiteral("SELECT N_INT FROM ITEM")).value(0, 0).toInt(), 11);
        // No transaction was left open nor statement kept (only the counting query's own).
        EXPECT_EQ(openTransactions(*a), 1);
        EXPECT_EQ(preparedStatements(*a), 1);
        // ... so nothing holds the row: b changes it without waiting.
        b->execute(QStringLiteral("UPDATE ITEM SET N_INT = 11 WHERE ID = 1"));
    }
}

TEST_F(FirebirdConnectionTest, ExplicitTransactionIsSeenOnlyOnceCommitted) {
    enum class End { Commit, Rollback, Close };
    const struct {
        const char* name;
        End end;
        bool kept;
    } cases[] = {
        {"commit", End::Commit, true},
        {"rollback", End::Rollback, false},
        {"close", End::Close, false},
    };
    auto b = connect();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        b->execute(QStringLiteral("DELETE FROM ITEM"));
        auto a = connect();
        a->startTransaction();
        EXPECT_TRUE(a->inTransaction());
        a->execute(QStringLiteral("INSERT INTO ITEM (N_INT) VALUES (?)"), {1});
        a->execute(QStringLiteral("INSERT INTO ITEM (N_INT) VALUES (?)"), {2});
        EXPECT_EQ(count(*a), 2);
        EXPECT_EQ(count(*b), 0);
        switch (tc.end) {
        case End::Commit:
            a->commit();
            break;
        case End::Rollback:
            a->rollback();
            break;
        case End::Close:
            a->close();
            EXPECT_FALSE(a->isOpen());
            break;
        }
        EXPECT_FALSE(a->inTransaction());
        EXPECT_EQ(count(*b), tc.kept ? 2 : 0);
    }
}

TEST_F(FirebirdConnectionTest, FailuresToConnectNameTheLocationButNoPassword) {
    const QString wrongPassword = QStringLiteral("Senha-Errada-4711");
    const QString missing = test::firebirdLocation(dir_ + QStringLiteral("/nao-existe.fdb"));
    const struct {
        const char* name;
        QString location;
        QString password;
        QString serverSays;
    } cases[] = {
        {"wrong password", location_, wrongPassword, QStringLiteral("password")},
        {"refused port", QStringLiteral("127.0.0.1/1:/x.fdb"), test::firebirdPassword(),
         QStringLiteral("network")},
        {"missing database file", missing, test::firebirdPassword(),
         QStringLiteral("No such file")},
        {"not a location", QStringLiteral("srv/abc:/x.fdb"), test::firebirdPassword(),
         QStringLiteral("porta")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FbConnection c;
        FbConnectParams p = params(tc.location);
        p.password = tc.password;
        c.setParams(p);
        try {
            c.open();
            ADD_FAILURE() << "opened";
        } catch (const FirebirdError& e) {
            const QString message = e.message();
            EXPECT_TRUE(message.contains(tc.location.trimmed())) << e.what();
            EXPECT_TRUE(message.contains(tc.serverSays, Qt::CaseInsensitive)) << e.what();
            EXPECT_FALSE(message.contains(wrongPassword)) << e.what();
            EXPECT_FALSE(message.contains(test::firebirdPassword())) << e.what();
        }
        EXPECT_FALSE(c.isOpen());
    }
}

TEST_F(FirebirdConnectionTest, StatementErrorsCarryTheServerTextAndTheSql) {
    auto c = connect();
    const QString longTail = QStringLiteral("FIM_DO_COMANDO_LONGO");
    const QString longSql = QStringLiteral("SELEC ") + QStringLiteral("X").repeated(300) + longTail;
    const struct {
        const char* name;
        QString sql;
        QVariantList params;
        QString says;
    } cases[] = {
        {"syntax",
         QStringLiteral("SELEC 1 FROM RDB$DATABASE"),
         {},
         QStringLiteral("Token unknown")},
        {"unknown table",
         QStringLiteral("SELECT * FROM NAO_EXISTE"),
         {},
         QStringLiteral("NAO_EXISTE")},
        {"long text", longSql, {}, QStringLiteral("SELEC XXXX")},
        {"parameter count",
         QStringLiteral("SELECT * FROM ITEM WHERE ID = ?"),
         {1, 2},
         QStringLiteral("recebeu 2")},
        {"parameter type",
         QStringLiteral("SELECT * FROM ITEM WHERE ID = ? AND N_INT = ?"),
         {1, QPointF(1, 2)},
         QStringLiteral("Parâmetro 2")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        try {
            c->query(tc.sql, tc.params);
            ADD_FAILURE() << "ran";
        } catch (const FirebirdError& e) {
            EXPECT_TRUE(e.message().contains(tc.says)) << e.what();
            EXPECT_FALSE(e.message().contains(longTail)) << e.what();
        }
    }
    // The connection still works, with nothing left behind on the server.
    EXPECT_EQ(count(*c), 0);
    EXPECT_EQ(openTransactions(*c), 1);
    EXPECT_EQ(preparedStatements(*c), 1);

    c->close();
    EXPECT_THROW(c->query(QStringLiteral("SELECT 1 FROM RDB$DATABASE")), FirebirdError);
}

TEST_F(FirebirdConnectionTest, WorksThroughAClientLibraryLoadedFromAFile) {
    const QString file = QStringLiteral("/usr/lib/x86_64-linux-gnu/libfbclient.so.2");
    const auto library = FbClientLibrary::load(file);
    EXPECT_EQ(library->fileName(), file);
    auto c = connect(library);
    c->execute(QStringLiteral("INSERT INTO ITEM (T_VAR) VALUES (?)"), {QStringLiteral("ação")});
    EXPECT_EQ(c->query(QStringLiteral("SELECT T_VAR FROM ITEM")).value(0, 0).toString(),
              QStringLiteral("ação"));
}
