#include "db/DbError.h"
#include "db/SqlScript.h"

#include <gtest/gtest.h>

using backupov::db::splitSqlScript;

TEST(SqlScript, SplitsOnTerminatorsOutsideLiteralsAndComments) {
    const QStringList s =
        splitSqlScript(QStringLiteral("-- comment; not a statement\n"
                                      "CREATE TABLE T (A VARCHAR(10) DEFAULT ';');\n"
                                      "/* block; comment */ INSERT INTO T VALUES ('it''s; fine');\n"
                                      "SELECT \"A;B\" FROM T\n"));
    ASSERT_EQ(s.size(), 3);
    EXPECT_EQ(s[0].section(QLatin1Char('\n'), -1),
              QStringLiteral("CREATE TABLE T (A VARCHAR(10) DEFAULT ';')"));
    EXPECT_TRUE(s[1].endsWith(QStringLiteral("INSERT INTO T VALUES ('it''s; fine')")));
    EXPECT_EQ(s[2], QStringLiteral("SELECT \"A;B\" FROM T"));
}

TEST(SqlScript, SetTermLetsBodiesHoldSemicolons) {
    const QStringList s = splitSqlScript(
        QStringLiteral("CREATE SEQUENCE G;\n"
                       "SET TERM ^ ;\n"
                       "CREATE TRIGGER X FOR T BEFORE INSERT AS BEGIN NEW.ID = 1; NEW.B = 2; END^\n"
                       "SET TERM ; ^\n"
                       "DROP SEQUENCE G;\n"
                       "-- trailing comment only\n"));
    ASSERT_EQ(s.size(), 3);
    EXPECT_EQ(s[0], QStringLiteral("CREATE SEQUENCE G"));
    EXPECT_EQ(
        s[1],
        QStringLiteral("CREATE TRIGGER X FOR T BEFORE INSERT AS BEGIN NEW.ID = 1; NEW.B = 2; END"));
    EXPECT_EQ(s[2], QStringLiteral("DROP SEQUENCE G"));
}

TEST(SqlScript, LongerTerminatorsAndCommentsAroundSetTerm) {
    const QStringList s = splitSqlScript(QStringLiteral(
        "CREATE TABLE T (ID INTEGER);\n"
        "-- triggers\n"
        "SET TERM !! ;\n"
        "CREATE TRIGGER T_BI FOR T BEFORE INSERT AS BEGIN NEW.ID = 1; NEW.ID = 2; END!!\n"
        "set term ; /* back */ !!\n"
        "SELECT 1 FROM RDB$DATABASE;\n"));
    ASSERT_EQ(s.size(), 3) << s.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(s[0], QStringLiteral("CREATE TABLE T (ID INTEGER)"));
    EXPECT_EQ(s[1],
              QStringLiteral(
                  "CREATE TRIGGER T_BI FOR T BEFORE INSERT AS BEGIN NEW.ID = 1; NEW.ID = 2; END"));
    EXPECT_EQ(s[2], QStringLiteral("SELECT 1 FROM RDB$DATABASE"));
}

// A statement longer than the server takes is refused with its first line and its size;
// its text is never built.
TEST(SqlScript, AStatementOverTenMebibytesIsRefusedWithItsLineAndSize) {
    const QString grande = QStringLiteral("INSERT INTO T VALUES ('") +
                           QString(11 * 1024 * 1024, QLatin1Char('x')) + QStringLiteral("')");
    const QString script = QStringLiteral("SELECT 1 FROM RDB$DATABASE;\n\n  -- o grande\n") +
                           grande + QStringLiteral(";\nSELECT 2 FROM RDB$DATABASE;\n");
    try {
        splitSqlScript(script);
        FAIL() << "no refusal";
    } catch (const backupov::db::DbError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("linha 3 tem 11,0 MiB")))
            << e.message().toStdString();
    }
    // Just under the limit it is a statement like any other.
    const QString limite = QString(backupov::db::TamanhoMaximoComando, QLatin1Char(' '));
    EXPECT_EQ(splitSqlScript(QStringLiteral("SELECT 1") + limite.left(limite.size() - 8) +
                             QStringLiteral(";")),
              QStringList{QStringLiteral("SELECT 1")});
}
