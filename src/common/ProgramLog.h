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
//
// The log stays bounded: a line that would take it past TamanhoMaximo moves it to
// "LOG_ViruvuRaz.txt.1" (the older ones one number up, the one past Antigos dropped) and
// starts a new file. The move is a rename made under the file lock, so no line is cut or
// lost, and a writer that opened the file before the move writes to the new one.
class ProgramLog {
public:
    static constexpr const char* FileName = "LOG_ViruvuRaz.txt";
    // At about 100 bytes a line and a few hundred lines a day, 5 MiB is months of an agent
    // at work and weeks of one that logs an error every two minutes; six files in all
    // (30 MiB at most) keep the history a technician looks back on.
    static constexpr qint64 TamanhoMaximo = 5 * 1024 * 1024;
    static constexpr int Antigos = 5;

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

// Moves `path` to `path`.1, `path`.1 to `path`.2 and so on, up to `antigos` old files (the
// oldest is replaced). Each step is a rename, so every file is whole at every moment.
// Nothing happens when `path` does not exist. False when a rename failed.
bool RodaArquivo(const QString& path, int antigos);

} // namespace backupov
