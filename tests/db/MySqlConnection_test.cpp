#include "db/MySqlConnection.h"
#include "support/LoopbackPort.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <stdexcept>

using backupov::db::MySqlConnection;
using backupov::db::MySqlError;
using backupov::db::MySqlParams;

TEST(MySqlConnection, StatementsOnAClosedConnectionFailWithoutTouchingTheNetwork) {
    MySqlConnection db;
    EXPECT_FALSE(db.isOpen());
    db.close();
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.lastInsertId(), 0u);
    for (const auto& run : {
             +[](MySqlConnection& c) {
                 c.execute(QStringLiteral("DELETE FROM t WHERE a = ?"), {1});
             },
             +[](MySqlConnection& c) { c.query(QStringLiteral("SELECT 1")); },
         }) {
        try {
            run(db);
            FAIL() << "a closed connection ran a statement";
        } catch (const MySqlError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("fechada"))) << e.what();
        }
    }
}

TEST(MySqlConnection, RefusedPortFailsQuicklyNamingHostAndPortButNotThePassword) {
    const backupov::test::PortaLocal refusing(false);
    MySqlParams p;
    p.host = QStringLiteral("127.0.0.1");
    p.port = refusing.porta();
    p.user = QStringLiteral("someone");
    p.password = QStringLiteral("Pw-Never-Shown-9431");
    p.connectTimeoutSeconds = 10;

    MySqlConnection db;
    QElapsedTimer timer;
    timer.start();
    try {
        db.open(p);
        FAIL() << "connected to a port nobody listens on";
    } catch (const MySqlError& e) {
        const QString msg = e.message();
        EXPECT_TRUE(msg.contains(QStringLiteral("127.0.0.1:%1").arg(p.port))) << e.what();
        EXPECT_FALSE(msg.contains(p.password)) << e.what();
    }
    // A refusal is immediate; it must not wait for the connect time-out.
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_FALSE(db.isOpen());
}

TEST(MySqlConnection, UnansweredHostFailsWithinTheConnectTimeout) {
    MySqlParams p;
    // TEST-NET-1 (RFC 5737): never routed, so the connection attempt either gets no answer
    // (and must give up at the time-out) or fails at once where there is no route.
    p.host = QStringLiteral("192.0.2.1");
    p.port = 3306;
    p.user = QStringLiteral("someone");
    p.password = QStringLiteral("x");
    p.connectTimeoutSeconds = 2;

    MySqlConnection db;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(db.open(p), MySqlError);
    EXPECT_LT(timer.elapsed(), (p.connectTimeoutSeconds + 3) * 1000);
    EXPECT_FALSE(db.isOpen());
}
