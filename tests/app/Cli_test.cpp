#include "common/Version.h"
#include "support/TestEnv.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace t = backupov::test;

namespace {

t::CliRun runAgent(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(BACKUPOV_EXECUTABLE), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

TEST(Cli, VersionPrintsTheFourPartVersionAlone) {
    const t::CliRun r = runAgent({QStringLiteral("--version")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, backupov::VersaoPrograma() + QLatin1Char('\n'));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+\n$")).match(r.out).hasMatch())
        << r.out.toStdString();
}

TEST(Cli, HelpListsTheCommands) {
    const t::CliRun r = runAgent({QStringLiteral("--help")});
    EXPECT_EQ(r.code, 0);
    for (const char* word :
         {"--config", "--version", "create-config-db", "list-systems", "restore", "--servidor",
          "--origem", "--destino", "status [--json]", "IdadeMaximaBackupHoras"}) {
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(word))) << word;
    }
}

TEST(Cli, UnknownCommandsAndMissingSettingsAreClearErrors) {
    t::CliRun r = runAgent({QStringLiteral("nao-existe")});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("nao-existe")));
    r = runAgent({QStringLiteral("--config"), QStringLiteral("/nao/existe.ini"),
                  QStringLiteral("list-systems"), QStringLiteral("--config-db"),
                  QStringLiteral("/x.fdb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("/nao/existe.ini"))) << r.err.toStdString();
    // An empty settings path is no path: never the default file beside the executable.
    for (const QStringList& args :
         {QStringList{QStringLiteral("--config"), QString(), QStringLiteral("list-systems"),
                      QStringLiteral("--config-db"), QStringLiteral("/x.fdb")},
          QStringList{QStringLiteral("--config"), QString(), QStringLiteral("--headless")}}) {
        r = runAgent(args);
        EXPECT_EQ(r.code, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("--config precisa de um valor")))
            << r.err.toStdString();
    }
}
