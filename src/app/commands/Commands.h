#pragma once

// The commands of the command line, one file each in this folder, named after the
// command: `backup` is backupCommand in BackupCommand.cpp, `run-script` runScriptCommand in
// RunScriptCommand.cpp, and so on. Each takes its own arguments (a wrong one is a
// UsageError), loads the settings and gives the process exit code.

#include "app/CommandLine.h"

namespace backupov {

int createConfigDbCommand(Args a);
int listSystemsCommand(Args a);
int backupCommand(Args a);
int resendCommand(Args a);
int testConnectionCommand(Args a);
int runScriptCommand(Args a);
int updateDbCommand(Args a);
int restoreCommand(Args a);
int statusCommand(Args a);

} // namespace backupov
