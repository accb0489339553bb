#pragma once

// Runs a console program hidden (the backup tool gbak and its kind) and hands its output,
// line by line as it arrives, to the run log view.

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <utility>

namespace backupov {

// What to run.
struct ProgramaConsole {
    // The program (a path, or a name looked up in PATH) and its arguments, one list item
    // per argument. No shell is involved: blanks, quotes, "$(...)" and the like reach the
    // program literally.
    QString programa;
    QStringList argumentos;

    // Variables added to the agent's environment for this child only (a name already
    // there is replaced in the child's copy; the agent's own environment never changes).
    // This is how a secret reaches the program: gbak reads ISC_USER and ISC_PASSWORD from
    // its environment, which only the process's owner and root can read
    // (/proc/<pid>/environ), while its command line is visible to every user. Never put a
    // password among the arguments. A name that is empty or holds "=" or a NUL, or a value
    // with a NUL, is refused and nothing starts.
    QList<std::pair<QString, QString>> ambiente;

    // The working folder. Empty: the program's own folder when `programa` has a folder
    // part (as the backup tool always ran), otherwise the agent's current folder.
    QString pasta;

    // Run-time bound; zero or less means none. A program still running when it is reached
    // is killed, together with every process it started (the program runs in a process
    // group of its own), and the run ends as TempoEsgotado.
    std::chrono::milliseconds limite{0};

    // The umask the program runs with (for instance 077: what it creates is its owner's
    // alone); -1 keeps the agent's own.
    int mascara = -1;
};

// How the program ended.
struct ResultadoConsole {
    enum class Fim {
        Terminou,     // exited by itself; `codigo` is its exit code
        NaoIniciou,   // could not be started; `erro` names the program and the reason
        Caiu,         // killed by a signal or crashed; `erro` says so
        TempoEsgotado // killed at the run-time bound; `erro` says so
    };
    Fim fim = Fim::NaoIniciou;
    int codigo = -1; // the exit code when fim is Terminou, else -1
    QString erro;    // empty when fim is Terminou

    // The only outcome that counts as success: the program exited by itself with code 0.
    // A caller must treat everything else, a non-zero exit code above all, as a failure: a
    // gbak that exits non-zero has not produced a usable backup, whatever it printed.
    bool sucesso() const { return fim == Fim::Terminou && codigo == 0; }
};

// Receives one line of output, without its line break.
using LinhaConsole = std::function<void(const QString& linha)>;

// The longest line handed over in one piece, in bytes of output. A longer run of text
// without a line break is handed over in pieces of at most this size (never splitting a
// UTF-8 sequence), so no output is ever held whole.
inline constexpr qsizetype MaxLinhaConsole = 64 * 1024;

// Runs the program with standard output and standard error merged into one stream, in
// the order written, and standard input from /dev/null. The output is read in chunks as it
// comes while the calling thread keeps processing its events (a local event loop runs
// until the program ends), so timers and menu commands stay alive during a backup; each
// complete line goes to `aoReceberLinha` at once, on the calling thread, and a last line
// without a line break is delivered at the end. Lines end at LF; a CR before the LF is
// dropped. The bytes are read as UTF-8; a byte that does not begin a valid UTF-8 sequence
// is read as Latin-1 (see TextoDoConsole).
//
// Returns when the program has ended. The result is only the way it ended: a non-zero
// exit code is reported, never judged here, and the caller must count it as a failure
// (ResultadoConsole::sucesso). A stop of the agent asked while it runs kills the program
// (its process group) and throws ParadaSolicitada (common/StopRequest.h).
//
// Needs a QCoreApplication; without one nothing starts (NaoIniciou). Other event handlers
// may run during the call, and may themselves call ExecutaComSaida (the inner call must end
// before the outer one can return). An exception thrown by `aoReceberLinha` kills the
// program (and its process group) and is rethrown from here once the program has ended.
ResultadoConsole ExecutaComSaida(const ProgramaConsole& programa,
                                 const LinhaConsole& aoReceberLinha);

// Console output as text: valid UTF-8 sequences give their characters; every other byte
// (a stray continuation byte, a truncated, overlong or surrogate sequence, a byte that no
// UTF-8 sequence begins with) gives the Latin-1 character of that byte.
QString TextoDoConsole(QByteArrayView bytes);

} // namespace backupov
