#pragma once

#include <QString>
#include <QStringList>

namespace backupov::db {

// The largest statement text the Firebird server takes (10 MiB since Firebird 3); a
// script's statement longer than this is refused before its text is built.
inline constexpr qsizetype TamanhoMaximoComando = 10 * 1024 * 1024;

// How a statement's size is told: "40,0 MiB (41943040 bytes)".
QString TextoTamanho(qint64 bytes);

// Splits an isql-style script into statements. Statements end with the current
// terminator (";" at first); "SET TERM <new> <old>" changes it, so procedure and trigger
// bodies can hold ";". Terminators inside '...' and "..." literals and inside -- and
// /* */ comments do not count. Statements come back trimmed, without their terminator;
// empty statements and the SET TERM lines themselves are left out. Text after the last
// terminator counts as a final statement when it holds more than blanks and comments.
// A statement longer than TamanhoMaximoComando raises DbError naming its first line and
// its size.
QStringList splitSqlScript(const QString& script);

} // namespace backupov::db
