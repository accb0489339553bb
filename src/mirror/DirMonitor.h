#pragma once

// TMonitorDir: watches one local folder tree and tells its owner, file by file, which files
// are new, which have changed and which are gone since they were last handled. The last
// known state is kept in "logdir.bkp" (mirror/MonitorState.h), so changes made while the
// program was not running are found at the next start.
//
// A pass has three parts: a search thread (TRecursiveSearchThread) lists every file;
// worker threads (TWorkerThread) compute each file's MD5; then, on the main thread, the
// new listing is compared with the saved state and the events are raised. A pass runs
// when the monitor is enabled and whenever the system reports a change in the tree. Each
// part has its own file: the search in mirror/FolderSearch.h, the workers in
// mirror/HashWorkers.h, the change notification in mirror/ChangeNotifier.h; this one holds
// the monitor, which runs the pass, compares and raises the events.
//
// On Linux:
// - Change notification is inotify, read through a QSocketNotifier on the main thread.
//   Every folder of the tree is watched (names, sizes, last-write times), and folders
//   created or moved in later are watched as soon as they appear. Notifications are
//   gathered for AtrasoNotificacao (500 ms) before a pass starts, so a burst of writes
//   starts one pass. "logdir.bkp" itself (when DirLog lies in the tree) is neither listed
//   nor starts a pass: it changes at every pass.
// - Hidden entries are names that start with "."; they are neither listed nor walked.
//   Listed are regular files and symbolic links to regular files (a dangling link too: it
//   is recorded as unreadable). Special files (FIFOs, sockets, devices) count as system
//   entries and are not listed; links to folders are not followed (no loops, nothing
//   outside the tree).
// - An entry whose name is not valid UTF-8 (a file or folder made with a Latin-1 name,
//   say) is neither listed nor walked, and is logged once while it stays in the tree: every
//   path here, in the state file, in the mirror's queue and on its way to the server is
//   text, and such a name read as text (its bad bytes as U+FFFD) names no file, or another
//   one. So it never reaches the saved state, and no other file is taken for it.
// - A folder that cannot be listed (the root itself included) is remembered for the pass:
//   files saved below it are not reported as deleted, since nothing says they are gone.
// - Files are read only when they may have changed. The search takes each file's
//   MarcaArquivo (size, last-write and last-change times, inode: one stat, no read); a file
//   whose saved row holds an MD5 and the same MarcaArquivo keeps that MD5 unread, any other
//   is hashed by a worker, which records the MarcaArquivo it read the file under, or none
//   when the file changed during the read or too shortly before it (MonitorState.h). So a
//   pass over an unchanged tree costs a stat per file, not a read of every byte.
// - A file that vanished between the listing and its hashing is left out of the listing
//   (it is gone: a saved row of it gets its delete event). A file that exists but cannot
//   be read is recorded without an MD5, as the behaviour asks.
// - A notification (or an IniciaVerificacao call) while a pass runs never starts a second
//   comparison; it is remembered, and one more pass runs right after the current one, so a
//   change made during a pass (for instance by an event handler) is never missed.
//
// - The search walks with a second walker when NumThreads leaves room for it (3 or more):
//   both take folders from one stack, so a pass over an unchanged tree, a stat per file,
//   uses both cores. The order files are listed in is then not the folders' order; no
//   event depends on it (new files reach the comparison in the order they were hashed).
//
// Threads. The search and worker threads hand their results to the main thread with
// queued calls (a worker waits for its call, which gives it its next files; the search
// does not wait, and its calls arrive in order before its end); the queue of found files,
// both tables and the thread list are touched only on the main thread. Files go over in batches
// (the search hands over up to 256 names at once, a worker trades its results for up to 32 new
// names at once), which keeps the main thread's share of a pass small. A worker hashes a file in
// 256 KiB pieces (QCryptographicHash over plain reads, which stop at the size the file had
// when opened), so a file larger than memory hashes. Two more pieces of work run on threads
// of the shared pool (common/Pump.h) rather than on the main thread: reading the saved state
// (the main thread takes its rows up before the listing reaches it), and the first setting
// of the watches (the search lists a folder only once its watch is set, so no change can
// fall between the two unnoticed). A notifier that goes away removes its watches at once
// and has its descriptor closed there a moment later, so disabling never waits for it.
//
// Ownership: the agent holds one monitor (Monitorbkp) for the life of the process. Destroying
// the monitor stops its threads and waits for them; destroy it only while no pass runs
// (switch it off and wait until working() is false, as the close path does), never from
// inside one of its own events.

#include "mirror/FolderSearch.h"
#include "mirror/HashWorkers.h"
#include "mirror/MonitorState.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

class QEventLoop;

namespace backupov {

class TMonitorDir;
class NotificadorPasta;
struct CanalPassagem;

// A folder given to the monitor that does not exist, or DirLog equal to Diretorio.
class ErroMonitor : public std::runtime_error {
public:
    explicit ErroMonitor(const QString& mensagem) : std::runtime_error(mensagem.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// The monitor's event: the full path of the file; `Valid` starts true, and the handler
// leaves it true when it dealt with the file and sets it false when it did not.
using Tchangearquivo =
    std::function<void(TMonitorDir* Sender, const QString& Arquivo, bool& Valid)>;

class TMonitorDir : public QObject {
    Q_OBJECT
public:
    // Sets the defaults and loads "logdir.bkp" from the process's current folder when it
    // is there.
    explicit TMonitorDir(QObject* owner = nullptr);
    ~TMonitorDir() override;
    TMonitorDir(const TMonitorDir&) = delete;
    TMonitorDir& operator=(const TMonitorDir&) = delete;

    // ---- Properties -----------------------------------------------------------------------

    bool Enabled() const { return Fenabled; }
    // true: empty both tables, load the saved state from DirLog, watch Diretorio (ErroMonitor
    // "Diretorio %1 não existe." when it is missing: the flag stays set, nothing watches),
    // and run one pass (whose errors reach the caller). false: stop the pass's threads and
    // the notification; a pass in progress stops before its next event.
    void setEnabled(bool enabled);

    const QString& Diretorio() const { return FDiretorio; }
    // A non-blank folder that does not exist raises "Diretorio %1 não existe."; a running
    // notification keeps watching the old root until the monitor is enabled again.
    void setDiretorio(const QString& diretorio);

    // The folder of "logdir.bkp"; empty: the process's current folder.
    const QString& DirLog() const { return FDirLog; }
    // Raises for a missing folder, and "o diretorio de log e monitoramento, não podem ser
    // os mesmos." when equal to Diretorio; otherwise loads "logdir.bkp" from there when it
    // exists.
    void setDirLog(const QString& dirLog);

    // Most threads of one pass alive at once, the search thread included (20). Values
    // below 2 are stored, but one worker always may run, or a pass could never end.
    int NumThreads() const { return FNumThreads; }
    void setNumThreads(int numThreads);

    // A pass is in progress.
    bool working() const { return Fworking; }

    // How long before its read a file's last change must lie for its MarcaArquivo to be
    // recorded (3 s: file systems that keep whole seconds, and FAT's two, are covered).
    // Tests on a file system with nanosecond times shorten it.
    std::chrono::nanoseconds MargemRecente() const { return margemRecente_; }
    void setMargemRecente(std::chrono::nanoseconds margem) { margemRecente_ = margem; }

    // The wait between a change notification and the pass it starts.
    std::chrono::milliseconds AtrasoNotificacao() const { return atraso_; }
    void setAtrasoNotificacao(std::chrono::milliseconds atraso) { atraso_ = atraso; }

    // ---- Events ---------------------------------------------------------------------------

    Tchangearquivo OnInsertArquivo; // a new file
    Tchangearquivo OnEditArquivo;   // a changed file, or one whose last event failed
    Tchangearquivo OnDeleteArquivo; // a file that no longer exists
    Tchangearquivo OnChange;        // after each of the three above, same file and Valid

    // Called on the main thread for each file the search queues, before any worker can
    // take it (tests change the tree at that moment).
    std::function<void(const QString& arquivo)> AoEnfileirar;
    // Called on a worker thread after the first piece of a file is read, before the rest
    // (tests change the file at that moment). Set it only while no pass runs.
    std::function<void(const QString& arquivo)> DuranteLeitura;

    // ---- Operations -----------------------------------------------------------------------

    // Appends a row to the listing of the current pass (the checksum only when not blank),
    // with the MarcaArquivo the file was read under.
    void Add(const QString& Filename, const QString& CheckSum);
    void Add(const QString& Filename, const QString& CheckSum, const MarcaArquivo& marca);
    // Called on the main thread for every file the search queues: starts a worker when
    // fewer than NumThreads threads run.
    void HandleFileQueued(QObject* Sender);
    // Runs one pass; while one runs, remembers the request for one more pass after it.
    // Errors of the comparison (an event handler's included) reach the caller as
    // std::runtime_error with the same message.
    void IniciaVerificacao();

    // The saved state as it is now, and the file it is kept in.
    const TabelaArquivos& estadoSalvo() const;
    QString arquivoEstado() const;
    // Files the last pass (or the one running) gave to the workers to read; the others
    // kept their saved MD5 unread.
    int arquivosLidos() const { return arquivosLidos_; }
    // Threads of the pass still alive.
    int threadsAtivas() const { return static_cast<int>(FThreads.size()); }

Q_SIGNALS:
    void enabledChanged(bool enabled);
    // A pass ended (its comparison ran, or it was stopped).
    void verificacaoConcluida();

private:
    friend struct CanalPassagem;
    friend class TRecursiveSearchThread;
    friend class TWorkerThread;

    // Main-thread ends of the threads' calls.
    void recebeArquivos(QObject* busca, const QList<ArquivoListado>& arquivos);
    void buscaTerminou(const QStringList& ilegiveis, const QList<QByteArray>& intraduziveis);
    QStringList trocaResultados(TWorkerThread* worker, const QList<ArquivoLido>& feitos,
                                const QStringList& sumidos, const QStringList& devolvidos);

    // Starts reading "logdir.bkp" of the current place on a pool thread, unless what was
    // read last is still the file (or it is being read).
    void carregaEstado();
    // The saved state, once a reading under way has ended (waited for here).
    TabelaArquivos& estado();
    void adiciona(const QString& arquivo, const QString& md5, const MarcaArquivo& marca, int salva);
    void iniciaWorker(QThread::Priority prioridade);
    void threadTerminou(QThread* thread);
    void terminaThreads();
    void compara();
    void notificado();
    void verificaPorNotificacao();
    bool limiteThreads() const;
    // Window messages after a row or a queued file (see the .cpp).
    void processaMensagens();

    bool Fenabled = false;
    QString FDiretorio;
    QString FDirLog;
    int FNumThreads = 20;
    QList<QThread*> FThreads;
    QThread* busca_ = nullptr;  // the pass's search thread while it runs
    bool buscaAjudada_ = false; // it walks with a second walker
    // The listing of the current pass: each file once, with the position its saved row had
    // when the pass began (-1: none), and for each saved row its file's place in the
    // listing (-1: not listed). So the comparison looks nothing up by path.
    struct LinhaListada {
        QString arquivo;
        QString md5;
        MarcaArquivo marca;
        int salva = -1;
    };
    std::vector<LinhaListada> Fdataset_new;
    std::vector<int> posicaoListada_;
    TabelaArquivos Fdataset_old; // through estado(): a reading may be under way
    // A reading of the state file under way, and its place.
    struct Carga {
        TabelaArquivos tabela;
        ArquivoEstado::Leitura leitura;
        QString versao;
    };
    std::future<Carga> carga_;
    QString cargaCaminho_;
    std::unique_ptr<NotificadorPasta> FChangeDir;
    std::deque<QString> listBox_processo; // found and not yet taken by a worker
    bool Fworking = false;

    ArquivoEstado arquivo_;
    std::shared_ptr<CanalPassagem> canal_;
    QEventLoop* espera_ = nullptr;
    bool passoAtivo_ = false;     // threads of the current pass may be started
    bool buscaCompleta_ = false;  // the search walked the whole tree
    QStringList pastasIlegiveis_; // folders the search could not list (with "/")
    quint64 geracao_ = 0;         // changes whenever the tables are replaced
    bool pendente_ = false;       // a pass was asked for while one ran
    std::chrono::milliseconds atraso_{500};
    std::chrono::nanoseconds margemRecente_{std::chrono::seconds(3)};
    int arquivosLidos_ = 0;
    QTimer timerNotificacao_;
    QElapsedTimer ultimasMensagens_;
    QString versaoCarregada_;        // the state file's version the saved state was read from
    QSet<QByteArray> nomesAvisados_; // names not UTF-8 already logged (still in the tree)
};

// What threads of one pass share with the monitor: the way back to the main thread.
struct CanalPassagem {
    TMonitorDir* monitor = nullptr;
    // Set when the monitor goes away: waiting threads stop waiting.
    std::atomic<bool> abandonado{false};

    // Runs `f` on the monitor's thread and waits for it to end. false when the monitor went
    // away first (f may then never run).
    bool chama(std::function<void(TMonitorDir&)> f);
    // Runs `f` on the monitor's thread without waiting for it; calls posted by one thread
    // run in the order they were posted, and not at all once the monitor is gone.
    void posta(std::function<void(TMonitorDir&)> f);
};

} // namespace backupov
