#pragma once

#include <QDateTime>
#include <QString>

namespace backupov {

// The program log "LOG_ViruvuRaz.txt" in the program folder. Each call appends one line:
//   title + "-" + date (machine's short date format) + "-" + time (machine's long time
//   format) + "<<" + text + ">>"
// Line breaks inside the texts are written as blanks so that one call is one line.
// Calls from several threads, or from several processes sharing the folder, never mix
// their lines: each line reaches the file in one append under an exclusive file lock.
// A log that cannot be written never raises; the failure goes to standard error. A log
// this creates has mode 0600 whatever the umask.
class ProgramLog {
public:
    static constexpr const char* FileName = "LOG_ViruvuRaz.txt";

    // The folder the log goes to (the program folder). Until it is set, the current
    // working folder is used.
    static void setFolder(const QString& folder);
    static QString filePath();

    // The line as written (without the line break), for the given moment.
    static QString formatLine(const QString& title, const QString& text, const QDateTime& when);
};

// The title of the program-log line of an error that reached the global handler (a
// start-up step, a timer's tick).
inline constexpr const char* TituloErro = "Alerta de Erro!!";

// Appends one line to the program log.
void GravaLog(const QString& titulo, const QString& texto);

} // namespace backupov
