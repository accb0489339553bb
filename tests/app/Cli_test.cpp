/*
 * Starts the built agent executable as a child process, with no servers, and checks its exit code
 * and output. runAgent blocks until the process ends and returns its exit code, standard output
 * and standard error, each decoded as UTF-8. The tests cover the bare version line, the help
 * text's content and column layout, and the codes and messages for an unknown command, a missing
 * settings file and an empty --config value.
 */
#include "common/Version.h"
#include "support/TestEnv.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace t = backupov::test;

namespace {

// Waits at most 30000 ms; on a hang the expectation fails, but the code and output present then
// are still returned.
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

// Every entry of the help starts two spaces in and its text in the column of the others;
// each command has one entry.
TEST(Cli, HelpEntriesAreAlignedAndEachCommandHasOne) {
    const t::CliRun r = runAgent({QStringLiteral("--help")});
    ASSERT_EQ(r.code, 0);
    // Only the text from the Modos heading on is checked; mid keeps the leading newline, so the
    // first piece of the split is empty and skipped.
    const qsizetype inicio = r.out.indexOf(QStringLiteral("\nModos:\n"));
    ASSERT_GE(inicio, 0) << r.out.toStdString();
    constexpr int Coluna = 28; // where the texts begin
    // Group 1 is the entry name up to the first run of two or more blanks, and group 2 is the text
    // after it. An entry whose text starts on a later line has no group 2.
    const QRegularExpression entrada(QStringLiteral("^  (\\S.*?)(?:\\s{2,}(\\S.*))?$"));
    QStringList entradas;
    for (const QString& linha : r.out.mid(inicio).split(QLatin1Char('\n'))) {
        if (linha.isEmpty() || !linha.startsWith(QLatin1Char(' '))) {
            continue; // a heading
        }
        SCOPED_TRACE(linha.toStdString());
        // A line indented by 28 or more spaces continues the previous entry's text, and its text
        // must start exactly at column 28.
        if (linha.startsWith(QString(Coluna, QLatin1Char(' ')))) {
            EXPECT_NE(linha.at(Coluna), QLatin1Char(' ')); // a text's next line
            continue;
        }
        const QRegularExpressionMatch m = entrada.match(linha);
        ASSERT_TRUE(m.hasMatch());
        // Only the first word is counted, so "status [--json]" counts as "status".
        entradas << m.captured(1).section(QLatin1Char(' '), 0, 0);
        if (m.capturedStart(2) >= 0) {
            EXPECT_EQ(m.capturedStart(2), Coluna);
        }
    }
    for (const char* comando : {"create-config-db", "list-systems", "backup", "resend", "update-db",
                                "test-connection", "run-script", "restore", "status"}) {
        // backup must appear in two entries and every other listed command in one.
        EXPECT_EQ(entradas.count(QString::fromLatin1(comando)),
                  QString::fromLatin1(comando) == QLatin1String("backup") ? 2 : 1)
            << comando << " in " << entradas.join(u' ').toStdString();
    }
}

TEST(Cli, UnknownCommandsAndMissingSettingsAreClearErrors) {
    t::CliRun r = runAgent({QStringLiteral("nao-existe")});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("nao-existe")));
    r = runAgent({QStringLiteral("--config"), QStringLiteral("/nao/existe.ini"),
                  QStringLiteral("list-systems"), QStringLiteral("--config-db"),
                  QStringLiteral("/x.fdb")});
    // A settings file that does not exist ends with 1, not 2, and its path is named in standard
    // error.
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
