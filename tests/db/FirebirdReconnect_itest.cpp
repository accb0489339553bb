// A connection whose server restarts, against a Firebird server of this test's own: a
// statement that meets the lost attachment before doing anything opens a new one and runs;
// a statement of a lost explicit transaction fails, and the connection says it is closed
// until the next statement opens it again; whether the server stopped in order or crashed.

#include "db/FirebirdClient.h"
#include "support/PrivateServer.h"
#include "support/TestEnv.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using backupov::db::FbConnection;
using backupov::db::FirebirdError;
namespace test = backupov::test;

namespace {

TEST(FirebirdReconnect, ALostAttachmentIsReopenedByTheNextStatement) {
    test::PrivateServer servidor(QStringLiteral("firebird"));
    servidor.start();
    const QString banco =
        test::scratchDir(QStringLiteral("fb-reconnect")) + QStringLiteral("/RECONNECT.FDB");
    const QString location = test::setting(QStringLiteral("Firebird"), QStringLiteral("Host")) +
                             QLatin1Char('/') + QString::number(servidor.port()) +
                             QLatin1Char(':') + banco;
    FbConnection conexao;
    conexao.setParams(test::firebirdParams(location));
    conexao.createDatabase();
    conexao.execute(QStringLiteral("CREATE TABLE PING (N INTEGER)"));
    FbConnection transacao;
    transacao.setParams(test::firebirdParams(location));
    transacao.open();

    for (const char* como : {"stop", "kill"}) {
        SCOPED_TRACE(como);
        transacao.startTransaction();
        if (QLatin1String(como) == QLatin1String("stop")) {
            servidor.stop();
        } else {
            servidor.kill();
        }
        servidor.start();

        // The statement that finds the attachment gone before it did anything runs again
        // on a new one, once.
        conexao.execute(QStringLiteral("INSERT INTO PING VALUES (2)"));
        EXPECT_TRUE(conexao.isOpen());

        // A transaction the server lost is gone with its attachment.
        EXPECT_THROW(transacao.execute(QStringLiteral("INSERT INTO PING VALUES (3)")),
                     FirebirdError);
        EXPECT_FALSE(transacao.inTransaction());
        EXPECT_FALSE(transacao.isOpen());
        transacao.execute(QStringLiteral("INSERT INTO PING VALUES (4)"));
    }
    EXPECT_EQ(conexao.query(QStringLiteral("SELECT COUNT(*) FROM PING WHERE N = 2")).value(0, 0),
              QVariant(qint64(2)));
    EXPECT_EQ(conexao.query(QStringLiteral("SELECT COUNT(*) FROM PING WHERE N = 3")).value(0, 0),
              QVariant(qint64(0)));

    // While the server is away every statement fails within the connect time-out, and a
    // closed connection stays closed.
    servidor.stop();
    QElapsedTimer relogio;
    relogio.start();
    EXPECT_THROW(conexao.execute(QStringLiteral("INSERT INTO PING VALUES (5)")), FirebirdError);
    EXPECT_THROW(conexao.execute(QStringLiteral("INSERT INTO PING VALUES (6)")), FirebirdError);
    EXPECT_LT(relogio.elapsed(), 30000);
    servidor.start();
    conexao.execute(QStringLiteral("INSERT INTO PING VALUES (7)"));
    conexao.close();
    EXPECT_THROW(conexao.execute(QStringLiteral("INSERT INTO PING VALUES (8)")), FirebirdError);
}

} // namespace
