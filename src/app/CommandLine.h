#pragma once

// The command line: the global options, the help, the table of commands and the choice
// between the agent and a command. The commands themselves are in commands/, one file
// each, named after the command.

#include "app/AgentApplication.h"
#include "common/Settings.h"

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <optional>
#include <span>
#include <stdexcept>

namespace backupov {

namespace db {
class FbConnection;
}

// The words of the command line: the settings file of --config, the command and what
// follows it.
struct Args {
    QString config;
    QString command;
    QStringList rest;
};

// A command line that cannot be run: "backup-ov: <text>" and a pointer to --help on
// standard error, exit code 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& m) : std::runtime_error(m.toStdString()) {}
};

// Standard output and standard error, for the commands' texts.
QTextStream& out();
QTextStream& err();

// Takes `name` and its value out of `args`; empty when `name` is not there. A missing or
// empty value is a usage error.
QString takeOption(QStringList& args, const QString& name);

// The settings of --config (or the default file beside the executable), with the program
// log in their program folder and a program-log line for each key the file lacks.
AgentSettings loadSettings(const Args& a);

// Opens `conexao` on the configuration database at `local` (a location given on the
// command line) with the settings' account.
void abreBancoConfiguracao(db::FbConnection& conexao, const AgentSettings& settings,
                           const QString& local);

// A command: its name on the command line and the function that runs it with its own
// arguments (in commands/<Name>Command.cpp), giving the exit code.
struct Comando {
    const char* nome;
    int (*executa)(Args);
};

// Every command, in the order of the help.
std::span<const Comando> Comandos();

// The process after its application object is made: `app` is ended when the tray agent
// makes its own. The exit code.
int executaLinhaDeComando(std::optional<AgentApplication>& app, int& argc, char** argv);

} // namespace backupov
