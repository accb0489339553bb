#include "db/MySqlConnection.h"
#include "support/CentralDb.h"
#include "support/TestEnv.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>
#include <QUuid>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using backupov::db::MySqlConnection;
using backupov::db::MySqlError;
using backupov::db::MySqlParams;
using backupov::db::SqlResult;
using backupov::test::intSetting;
using backupov::test::setting;

namespace {

MySqlParams testParams() {
    return backupov::test::mariaDbParams();
}

QString errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MySqlError& e) {
        return e.message();
    }
    ADD_FAILURE() << "no MySqlError";
    return {};
}

class MySqlConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { db.open(testParams()); }

    void TearDown() override {
        if (!db.isOpen()) {
            db.open(testParams());
        }
        for (const QString& t : tables_) {
            db.execute(QStringLiteral("DROP TABLE IF EXISTS ") + t);
        }
    }

    // A table name of its own, dropped after the test, so tests may run in parallel.
    QString newTable() {
        tables_ << QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128).left(16);
        return tables_.last();
    }

    bool tableExists(const QString& name) {
        return db.query(QStringLiteral("SELECT COUNT(*) FROM information_schema.tables "
                                       "WHERE table_schema = DATABASE() AND table_name = ?"),
                        {name})
                   .value(0, 0)
                   .toLongLong() == 1;
    }

    MySqlConnection db;

private:
    QStringList tables_;
};

struct TypeCase {
    const char* column; // column type in the table
    QVariant bound;     // value bound to the parameter
    QVariant expected;  // value read back; its type is also the type of the column's NULL
};

QString bigText() {
    QString s;
    const QString unit = QStringLiteral("Ação \"x\" 'y' \\ — ");
    while (s.size() < 1024 * 1024) {
        s += unit;
    }
    return s;
}

QByteArray bytesWithZeros(qsizetype size) {
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; i += 3) {
        b[i] = static_cast<char>(i % 256);
    }
    return b;
}

} // namespace

TEST_F(MySqlConnectionTest, EveryBoundTypeRoundTripsAndNullKeepsTheColumnType) {
    const QDateTime localNoon(QDate(2023, 7, 14), QTime(12, 30, 45));
    const std::vector<TypeCase> cases = {
        {"BIGINT", QVariant::fromValue(qlonglong(-9007199254740993LL)),
         QVariant::fromValue(qlonglong(-9007199254740993LL))},
        {"BIGINT UNSIGNED", QVariant::fromValue(qulonglong(18446744073709551615ULL)),
         QVariant::fromValue(qulonglong(18446744073709551615ULL))},
        {"INT", QVariant(-42), QVariant::fromValue(qlonglong(-42))},
        {"INT UNSIGNED", QVariant(4000000000U), QVariant::fromValue(qulonglong(4000000000U))},
        {"TINYINT(1)", QVariant(true), QVariant::fromValue(qlonglong(1))},
        {"DOUBLE", QVariant(0.1), QVariant(0.1)},
        {"DOUBLE", QVariant(-1.5e300), QVariant(-1.5e300)},
        {"FLOAT", QVariant(0.1), QVariant(0.1)},
        {"DECIMAL(38,10)", QVariant(QStringLiteral("1234567890123456789012345678.0123456789")),
         QVariant(QStringLiteral("1234567890123456789012345678.0123456789"))},
        {"DECIMAL(10,2)", QVariant(-12.5), QVariant(QStringLiteral("-12.50"))},
        {"VARCHAR(100)", QVariant(QStringLiteral("it's \"quoted\" \\ back\\slash; ção, Ñ, 😀")),
         QVariant(QStringLiteral("it's \"quoted\" \\ back\\slash; ção, Ñ, 😀"))},
        {"TEXT", QVariant(QStringLiteral("")), QVariant(QStringLiteral(""))},
        {"LONGTEXT", QVariant(bigText()), QVariant(bigText())},
        {"ENUM('um','dois')", QVariant(QStringLiteral("dois")), QVariant(QStringLiteral("dois"))},
        {"VARBINARY(8)", QVariant(QByteArray("\0\x01\xff", 3)),
         QVariant(QByteArray("\0\x01\xff", 3))},
        {"LONGBLOB", QVariant(bytesWithZeros(3 * 1024 * 1024 + 7)),
         QVariant(bytesWithZeros(3 * 1024 * 1024 + 7))},
        {"BIT(10)", QVariant::fromValue(qulonglong(513)), QVariant::fromValue(qulonglong(513))},
        {"DATE", QVariant(QDate(2024, 2, 29)), QVariant(QDate(2024, 2, 29))},
        {"DATETIME", QVariant(localNoon), QVariant(localNoon)},
        {"DATETIME(3)", QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58, 123))),
         QVariant(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58, 123)))},
        // A UTC time is stored as the same instant in local time.
        {"DATETIME", QVariant(localNoon.toUTC()), QVariant(localNoon)},
        {"TIMESTAMP NULL", QVariant(localNoon), QVariant(localNoon)},
        {"TIME(3)", QVariant(QTime(13, 14, 15, 250)), QVariant(QTime(13, 14, 15, 250))},
    };

    const QString t = newTable();
    QStringList columns;
    QStringList marks;
    QVariantList values;
    QVariantList nulls;
    for (size_t i = 0; i < cases.size(); ++i) {
        columns << QStringLiteral("c%1 %2 NULL").arg(i).arg(QLatin1String(cases[i].column));
        marks << QStringLiteral("?");
        values << cases[i].bound;
        // Both an untyped null and a null of the value's type are NULL.
        nulls << (i % 2 == 0 ? QVariant() : QVariant(cases[i].bound.metaType()));
    }
    db.execute(QStringLiteral("CREATE TABLE %1 (id INT PRIMARY KEY, %2) CHARACTER SET utf8mb4")
                   .arg(t, columns.join(QStringLiteral(", "))));
    const QString insert =
        QStringLiteral("INSERT INTO %1 VALUES (?, %2)").arg(t, marks.join(QStringLiteral(", ")));
    EXPECT_EQ(db.execute(insert, QVariantList{1} + values), 1u);
    EXPECT_EQ(db.execute(insert, QVariantList{2} + nulls), 1u);

    const SqlResult r = db.query(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(t));
    ASSERT_EQ(r.rowCount(), 2);
    ASSERT_EQ(r.columnCount(), static_cast<int>(cases.size()) + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(
            QStringLiteral("c%1 %2").arg(i).arg(QLatin1String(cases[i].column)).toStdString());
        const int c = static_cast<int>(i) + 1;
        const QVariant& got = r.value(0, c);
        EXPECT_FALSE(got.isNull());
        EXPECT_EQ(got.metaType(), cases[i].expected.metaType()) << got.typeName();
        EXPECT_TRUE(got == cases[i].expected) << "got " << got.toString().left(80).toStdString()
                                              << ", size " << got.toByteArray().size();
        if (got.metaType() == QMetaType::fromType<QDateTime>()) {
            // Local wall-clock time: no "Z" or UTC offset in the ISO form.
            EXPECT_EQ(got.toDateTime().toString(Qt::ISODateWithMs),
                      cases[i].expected.toDateTime().toString(Qt::ISODateWithMs));
        }
        const QVariant& null = r.value(1, c);
        EXPECT_TRUE(null.isNull());
        EXPECT_EQ(null.metaType(), cases[i].expected.metaType()) << null.typeName();
    }
}

TEST_F(MySqlConnectionTest, TextIsStoredAsUtf8mb4OnTheServer) {
    const QString t = newTable();
    db.execute(QStringLiteral("CREATE TABLE %1 (v VARCHAR(50)) CHARACTER SET utf8mb4").arg(t));
    const QString text = QStringLiteral("ção'\\\"😀");
    db.execute(QStringLiteral("INSERT INTO %1 VALUES (?)").arg(t), {text});

    const SqlResult r = db.query(
        QStringLiteral("SELECT HEX(v) AS hex, CHAR_LENGTH(v) AS chars, v = _utf8mb4 X'%2' AS same "
                       "FROM %1")
            .arg(t, QString::fromLatin1(text.toUtf8().toHex())));
    EXPECT_EQ(r.value(0, QStringLiteral("hex")).toString(),
              QString::fromLatin1(text.toUtf8().toHex().toUpper()));
    EXPECT_EQ(r.value(0, QStringLiteral("chars")).toLongLong(), 7); // 😀 is one character
    EXPECT_EQ(r.value(0, QStringLiteral("same")).toLongLong(), 1);
}

TEST_F(MySqlConnectionTest, LongValuesOfEveryRowComeBackWhole) {
    // Rows of very different lengths: the fetch buffers must hold the longest, and the
    // shorter rows must not keep bytes of a longer one.
    const QString t = newTable();
    db.execute(QStringLiteral("CREATE TABLE %1 (id INT PRIMARY KEY, txt LONGTEXT, bin LONGBLOB) "
                              "CHARACTER SET utf8mb4")
                   .arg(t));
    const std::vector<qsizetype> sizes = {5, 2 * 1024 * 1024 + 3, 0, 70000, 1};
    for (size_t i = 0; i < sizes.size(); ++i) {
        db.execute(QStringLiteral("INSERT INTO %1 VALUES (?, ?, ?)").arg(t),
                   {static_cast<int>(i), QString(sizes[i], QChar(u'é')), bytesWithZeros(sizes[i])});
    }
    const SqlResult r = db.query(QStringLiteral("SELECT txt, bin FROM %1 ORDER BY id").arg(t));
    ASSERT_EQ(r.rowCount(), static_cast<int>(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int row = static_cast<int>(i);
        EXPECT_EQ(r.value(row, QStringLiteral("txt")).toString(), QString(sizes[i], QChar(u'é')))
            << "row " << i;
        EXPECT_EQ(r.value(row, QStringLiteral("bin")).toByteArray(), bytesWithZeros(sizes[i]))
            << "row " << i;
    }
}

TEST_F(MySqlConnectionTest, InjectionTextInAParameterIsStoredVerbatim) {
    const QString t = newTable();
    db.execute(QStringLiteral("CREATE TABLE %1 (name VARCHAR(200))").arg(t));
    const QStringList attacks = {
        QStringLiteral("x'); DROP TABLE %1; --").arg(t),
        QStringLiteral("' OR '1'='1"),
        QStringLiteral("\\'; DELETE FROM %1; #").arg(t),
    };
    for (const QString& a : attacks) {
        EXPECT_EQ(db.execute(QStringLiteral("INSERT INTO %1 (name) VALUES (?)").arg(t), {a}), 1u);
    }
    ASSERT_TRUE(tableExists(t));
    const SqlResult all = db.query(QStringLiteral("SELECT name FROM %1").arg(t));
    QStringList stored;
    for (int i = 0; i < all.rowCount(); ++i) {
        stored << all.value(i, 0).toString();
    }
    EXPECT_EQ(stored, attacks);
    EXPECT_EQ(db.query(QStringLiteral("SELECT name FROM %1 WHERE name = ?").arg(t),
                       {QStringLiteral("nobody' OR '1'='1")})
                  .rowCount(),
              0);
}

TEST_F(MySqlConnectionTest, ColumnsAreTheServersAliasesFoundRegardlessOfCase) {
    const SqlResult r =
        db.query(QStringLiteral("SELECT 7 AS MixedCase, 'v' AS `Ação`, NULL AS nada, 1 + 1"));
    EXPECT_EQ(r.columns(), (QStringList{QStringLiteral("MixedCase"), QStringLiteral("Ação"),
                                        QStringLiteral("nada"), QStringLiteral("1 + 1")}));
    EXPECT_EQ(r.value(0, QStringLiteral("mixedcase")).toLongLong(), 7);
    EXPECT_EQ(r.value(0, QStringLiteral("MIXEDCASE")).toLongLong(), 7);
    EXPECT_EQ(r.value(0, QStringLiteral("AÇÃO")).toString(), QStringLiteral("v"));
    EXPECT_TRUE(r.value(0, QStringLiteral("NADA")).isNull());
    EXPECT_EQ(r.value(0, QStringLiteral("1 + 1")).toLongLong(), 2);
}

TEST_F(MySqlConnectionTest, AffectedRowsAndLastInsertId) {
    const QString t = newTable();
    db.execute(
        QStringLiteral(
            "CREATE TABLE %1 (id INT AUTO_INCREMENT PRIMARY KEY, g INT) AUTO_INCREMENT = 100")
            .arg(t));
    EXPECT_EQ(db.execute(QStringLiteral("INSERT INTO %1 (g) VALUES (?)").arg(t), {1}), 1u);
    EXPECT_EQ(db.lastInsertId(), 100u);
    EXPECT_EQ(
        db.execute(QStringLiteral("INSERT INTO %1 (g) VALUES (?), (?), (?)").arg(t), {1, 2, 2}),
        3u);
    // Of a multi-row insert, the id of its first row.
    EXPECT_EQ(db.lastInsertId(), 101u);
    EXPECT_EQ(db.execute(QStringLiteral("INSERT INTO %1 (g) VALUES (?)").arg(t), {3}), 1u);
    EXPECT_EQ(db.lastInsertId(), 104u);

    struct Case {
        const char* sql;
        QVariantList params;
        quint64 affected;
    };
    const std::vector<Case> cases = {
        {"UPDATE %1 SET g = 9 WHERE g = ?", {2}, 2},
        {"UPDATE %1 SET g = 9 WHERE g = ?", {42}, 0},
        {"UPDATE %1 SET g = ? WHERE g = 9", {9}, 0}, // rows matched but none changed
        {"DELETE FROM %1 WHERE g IN (?, ?)", {1, 9}, 4},
        {"DELETE FROM %1", {}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(db.execute(QString::fromLatin1(c.sql).arg(t), c.params), c.affected) << c.sql;
    }
}

TEST_F(MySqlConnectionTest, StatementErrorsNameTheServerMessageAndTheSqlButNeverTheValues) {
    const QString t = newTable();
    db.execute(QStringLiteral("CREATE TABLE %1 (a INT, b VARCHAR(10))").arg(t));
    const QString secret = QStringLiteral("valor-secreto-8812");
    const QString longSql = QStringLiteral("SELEC ") + QString(300, QLatin1Char('x'));

    struct Case {
        QString sql;
        QVariantList params;
        QStringList mustContain;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("SELEC 1 FROM dual WHERE ? = 1"),
         {secret},
         {QStringLiteral("SELEC 1 FROM dual"), QStringLiteral("SQL syntax")}},
        {QStringLiteral("INSERT INTO %1_nao_existe (a) VALUES (?)").arg(t),
         {secret},
         {QStringLiteral("%1_nao_existe").arg(t), QStringLiteral("doesn't exist")}},
        {QStringLiteral("INSERT INTO %1 (a, b) VALUES (?, ?)").arg(t),
         {1},
         {QStringLiteral("2 parâmetros"), QStringLiteral("INSERT INTO %1").arg(t)}},
        {QStringLiteral("INSERT INTO %1 (a) VALUES (?)").arg(t),
         {1, secret},
         {QStringLiteral("1 parâmetros"), QStringLiteral("INSERT INTO %1").arg(t)}},
        {QStringLiteral("INSERT INTO %1 (a) VALUES (42)").arg(t), {secret}, {}},
        // The value does not fit the column (strict mode): the server's error, no value.
        {QStringLiteral("INSERT INTO %1 (b) VALUES (?)").arg(t),
         {secret},
         {QStringLiteral("Data too long")}},
        {QStringLiteral("SELECT ?, ?"),
         {1, QVariant::fromValue(QStringList{secret})},
         {QStringLiteral("Parâmetro 2"), QStringLiteral("QStringList")}},
        {longSql, {}, {longSql.left(200)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql.left(60).toStdString());
        const QString msg = errorOf([&] { db.execute(c.sql, c.params); });
        for (const QString& part : c.mustContain) {
            EXPECT_TRUE(msg.contains(part))
                << "missing " << part.toStdString() << " in " << msg.toStdString();
        }
        EXPECT_FALSE(msg.contains(secret)) << msg.toStdString();
        EXPECT_FALSE(msg.contains(longSql.left(201))) << "more than 200 characters of SQL";
        // The connection stays usable after a failed statement.
        EXPECT_TRUE(db.isOpen());
        EXPECT_EQ(db.query(QStringLiteral("SELECT ? AS v"), {5}).value(0, 0).toLongLong(), 5);
    }
    EXPECT_EQ(db.query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(t)).value(0, 0).toLongLong(),
              0);
}

// Only a value the server will refuse again, however good the connection, counts as a
// refusal of the values: not a statement, schema, login or connection failure.
TEST_F(MySqlConnectionTest, OnlyAValueTheServerWillRefuseAgainIsARefusalOfTheValues) {
    const QString t = newTable();
    db.execute(QStringLiteral("CREATE TABLE %1 (a INT PRIMARY KEY, b VARCHAR(3) NOT NULL, "
                              "c TINYINT, d DATETIME)")
                   .arg(t));
    db.execute(QStringLiteral("INSERT INTO %1 (a, b) VALUES (1, 'x')").arg(t));
    const QString insere = QStringLiteral("INSERT INTO %1 (a, b, c, d) VALUES (?, ?, ?, ?)").arg(t);
    MySqlParams fechada = testParams();
    fechada.port = 1;
    const struct {
        const char* caso;
        std::function<void()> comando;
        bool recusa;
    } casos[] = {
        {"too long",
         [&] {
             db.execute(insere, {2, QStringLiteral("abcd"), 0, QVariant()});
         },
         true},
        {"out of range",
         [&] {
             db.execute(insere, {2, QStringLiteral("a"), 999, QVariant()});
         },
         true},
        {"not a date",
         [&] {
             db.execute(insere, {2, QStringLiteral("a"), 0, QStringLiteral("2020-13-45")});
         },
         true},
        {"null where none may be",
         [&] {
             db.execute(insere, {2, QVariant(), 0, QVariant()});
         },
         true},
        {"duplicate key",
         [&] {
             db.execute(insere, {1, QStringLiteral("a"), 0, QVariant()});
         },
         true},
        {"no such table",
         [&] { db.execute(QStringLiteral("INSERT INTO %1_nao (a) VALUES (1)").arg(t)); }, false},
        {"syntax", [&] { db.execute(QStringLiteral("INSERTT 1")); }, false},
        {"closed port",
         [&] {
             MySqlConnection outra;
             outra.open(fechada);
         },
         false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        try {
            c.comando();
            ADD_FAILURE() << "no MySqlError";
        } catch (const MySqlError& e) {
            EXPECT_EQ(e.refusedTheValues(), c.recusa) << e.what();
        }
    }
}

TEST_F(MySqlConnectionTest, WrongPasswordNamesHostAndPortButNotThePassword) {
    MySqlParams p = testParams();
    const QString right = p.password;
    p.password =
        QStringLiteral("Errada-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    MySqlConnection other;
    const QString msg = errorOf([&] { other.open(p); });
    EXPECT_TRUE(msg.contains(QStringLiteral("%1:%2").arg(p.host).arg(p.port))) << msg.toStdString();
    EXPECT_TRUE(msg.contains(QStringLiteral("Access denied"))) << msg.toStdString();
    EXPECT_FALSE(msg.contains(p.password)) << msg.toStdString();
    EXPECT_FALSE(msg.contains(right)) << msg.toStdString();
    EXPECT_FALSE(other.isOpen());
}

TEST_F(MySqlConnectionTest, OpenCloseAndReopen) {
    EXPECT_TRUE(db.isOpen());
    db.close();
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.query(QStringLiteral("SELECT 1")), MySqlError);
    db.open(testParams());
    EXPECT_TRUE(db.isOpen());
    // Opening an open connection replaces it.
    const qlonglong before =
        db.query(QStringLiteral("SELECT CONNECTION_ID()")).value(0, 0).toLongLong();
    db.open(testParams());
    EXPECT_NE(db.query(QStringLiteral("SELECT CONNECTION_ID()")).value(0, 0).toLongLong(), before);
}

TEST_F(MySqlConnectionTest, ConnectionKilledByTheServerIsNoLongerOpen) {
    const qulonglong id =
        db.query(QStringLiteral("SELECT CONNECTION_ID()")).value(0, 0).toULongLong();
    MySqlConnection killer;
    killer.open(testParams());
    killer.execute(QStringLiteral("KILL CONNECTION %1").arg(id));

    EXPECT_THROW(db.query(QStringLiteral("SELECT 1")), MySqlError);
    EXPECT_FALSE(db.isOpen());
    db.open(testParams());
    EXPECT_EQ(db.query(QStringLiteral("SELECT 1")).value(0, 0).toLongLong(), 1);
}

TEST_F(MySqlConnectionTest, ConnectionsOnDifferentThreadsWorkAtTheSameTime) {
    const QString t = newTable();
    db.execute(
        QStringLiteral("CREATE TABLE %1 (thread INT, n INT, v VARCHAR(20)) CHARACTER SET utf8mb4")
            .arg(t));
    constexpr int Threads = 8;
    constexpr int Rows = 25;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(Threads);
    std::vector<std::thread> threads;
    for (int k = 0; k < Threads; ++k) {
        threads.emplace_back([&, k] {
            try {
                MySqlConnection c;
                c.open(testParams());
                for (int n = 0; n < Rows; ++n) {
                    c.execute(QStringLiteral("INSERT INTO %1 VALUES (?, ?, ?)").arg(t),
                              {k, n, QStringLiteral("ç%1-%2").arg(k).arg(n)});
                }
                const SqlResult r = c.query(
                    QStringLiteral("SELECT COUNT(*) AS n FROM %1 WHERE thread = ?").arg(t), {k});
                if (r.value(0, QStringLiteral("n")).toLongLong() != Rows) {
                    throw std::runtime_error("wrong count");
                }
            } catch (const std::exception& e) {
                errors[static_cast<size_t>(k)] = e.what();
                ++failures;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, 0) << errors[0] << " / " << errors[Threads - 1];
    const SqlResult r = db.query(
        QStringLiteral("SELECT COUNT(*), COUNT(DISTINCT v) FROM %1 WHERE v LIKE 'ç%'").arg(t));
    EXPECT_EQ(r.value(0, 0).toLongLong(), Threads * Rows);
    EXPECT_EQ(r.value(0, 1).toLongLong(), Threads * Rows);
}
