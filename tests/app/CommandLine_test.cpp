// The command line as a process, without servers: the version, the help, and the errors of
// a command line that cannot be run.

#include "common/Version.h"
#include "support/AgentProcess.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace t = backupov::test;

namespace {

// Runs the agent with the current process environment and a 30000 ms limit; the result exposes
// codigo, saida and erro.
t::Execucao runAgent(const QStringList& args) {
    return t::executaAgente(args, QProcessEnvironment::systemEnvironment(), {}, 30000);
}

} // namespace

TEST(Cli, VersionPrintsTheFourPartVersionAlone) {
    const t::Execucao r = runAgent({QStringLiteral("--version")});
    EXPECT_EQ(r.codigo, 0);
    EXPECT_EQ(r.saida, backupov::VersaoPrograma() + QLatin1Char('\n'));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+\n$"))
                    .match(r.saida)
                    .hasMatch())
        << r.saida.toStdString();
}

TEST(Cli, HelpListsTheCommands) {
    const t::Execucao r = runAgent({QStringLiteral("--help")});
    EXPECT_EQ(r.codigo, 0);
    for (const char* word :
         {"--config", "--version", "create-config-db", "list-systems", "restore", "--servidor",
          "--origem", "--destino", "status [--json]", "IdadeMaximaBackupHoras"}) {
        EXPECT_TRUE(r.saida.contains(QString::fromUtf8(word))) << word;
    }
}

// Every entry of the help starts two spaces in and its text in the column of the others;
// each command has one entry.
TEST(Cli, HelpEntriesAreAlignedAndEachCommandHasOne) {
    const t::Execucao r = runAgent({QStringLiteral("--help")});
    ASSERT_EQ(r.codigo, 0);
    // Parsing begins at the "Modos:" heading; text before it is not checked.
    const qsizetype inicio = r.saida.indexOf(QStringLiteral("\nModos:\n"));
    ASSERT_GE(inicio, 0) << r.saida.toStdString();
    constexpr int Coluna = 28; // where the texts begin
    // For "  restore" padded to column 28 and followed by its text, group 1 captures "restore" and
    // group 2 starts at 28. A name standing alone leaves group 2 unmatched.
    const QRegularExpression entrada(QStringLiteral("^  (\\S.*?)(?:\\s{2,}(\\S.*))?$"));
    QStringList entradas;
    for (const QString& linha : r.saida.mid(inicio).split(QLatin1Char('\n'))) {
        if (linha.isEmpty() || !linha.startsWith(QLatin1Char(' '))) {
            continue; // a heading
        }
        SCOPED_TRACE(linha.toStdString());
        // 28 leading spaces mark a wrapped text line, whose first visible character must sit at
        // column 28, not deeper.
        if (linha.startsWith(QString(Coluna, QLatin1Char(' ')))) {
            EXPECT_NE(linha.at(Coluna), QLatin1Char(' ')); // a text's next line
            continue;
        }
        const QRegularExpressionMatch m = entrada.match(linha);
        ASSERT_TRUE(m.hasMatch());
        // section keeps the first space-separated word, so options written after a command name do
        // not change the count.
        entradas << m.captured(1).section(QLatin1Char(' '), 0, 0);
        // capturedStart(2) is -1 when the entry has no text on its own line, and then no column is
        // checked.
        if (m.capturedStart(2) >= 0) {
            EXPECT_EQ(m.capturedStart(2), Coluna);
        }
    }
    for (const char* comando : {"create-config-db", "list-systems", "backup", "resend", "update-db",
                                "test-connection", "run-script", "restore", "status"}) {
        // The expected count is 2 for backup and 1 for each other command; a duplicated or missing
        // entry fails with the whole list printed.
        EXPECT_EQ(entradas.count(QString::fromLatin1(comando)),
                  QString::fromLatin1(comando) == QLatin1String("backup") ? 2 : 1)
            << comando << " in " << entradas.join(u' ').toStdString();
    }
}

TEST(Cli, UnknownCommandsAndMissingSettingsAreClearErrors) {
    t::Execucao r = runAgent({QStringLiteral("nao-existe")});
    EXPECT_EQ(r.codigo, 2);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("nao-existe")));
    r = runAgent({QStringLiteral("--config"), QStringLiteral("/nao/existe.ini"),
                  QStringLiteral("list-systems"), QStringLiteral("--config-db"),
                  QStringLiteral("/x.fdb")});
    // A nonexistent settings file is a separate failure: exit code 1, with the path in standard
    // error.
    EXPECT_EQ(r.codigo, 1);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("/nao/existe.ini"))) << r.erro.toStdString();
    // An empty settings path is no path: never the default file beside the executable.
    for (const QStringList& args :
         {QStringList{QStringLiteral("--config"), QString(), QStringLiteral("list-systems"),
                      QStringLiteral("--config-db"), QStringLiteral("/x.fdb")},
          QStringList{QStringLiteral("--config"), QString(), QStringLiteral("--headless")}}) {
        // Whether followed by a command or by --headless, an empty --config value ends with exit 2
        // as a missing value.
        r = runAgent(args);
        EXPECT_EQ(r.codigo, 2) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("--config precisa de um valor")))
            << r.erro.toStdString();
    }
}
