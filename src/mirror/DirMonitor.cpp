#include "mirror/DirMonitor.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace backupov {

namespace {

const QString TituloLog = QStringLiteral("Monitor de arquivos");

QString semBarraFinal(const QString& pasta) {
    QString p = pasta;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return p;
}

QString comBarraFinal(const QString& pasta) {
    return pasta.endsWith(QLatin1Char('/')) ? pasta : pasta + QLatin1Char('/');
}

bool oculto(const char* nome) {
    return nome[0] == '.';
}

// Whether a name given by the system comes back as the same bytes from its QString, the form
// every path of the monitor and of the mirror takes (a name that is not UTF-8 does not: its
// bad bytes turn into U+FFFD, which may even be another file's name).
bool nomeTraduzivel(const char* nome) {
    const char* p = nome;
    while (*p != '\0' && static_cast<unsigned char>(*p) < 0x80) {
        ++p;
    }
    if (*p == '\0') {
        return true; // ASCII reads the same as text
    }
    const QByteArray bytes(nome);
    return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

// The full path of the entry `nome` of a folder whose path is `pastaTexto`, in one piece (a
// name already known to be UTF-8).
QString textoDe(const QString& pastaTexto, const char* nome) {
    const size_t n = std::strlen(nome);
    if (std::all_of(nome, nome + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        QString texto;
        texto.reserve(pastaTexto.size() + static_cast<qsizetype>(n));
        texto += pastaTexto;
        texto += QLatin1StringView(nome, static_cast<qsizetype>(n)); // ASCII reads the same
        return texto;
    }
    return pastaTexto + QString::fromUtf8(nome, static_cast<qsizetype>(n));
}

// A path for the log, its bytes that are not UTF-8 as "\xHH".
QString caminhoParaLog(QByteArrayView bytes) {
    QString texto;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const qsizetype n = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
        if (n > 0 && i + n <= bytes.size()) {
            const QByteArrayView sequencia = bytes.sliced(i, n);
            const QString letra = QString::fromUtf8(sequencia);
            if (letra.toUtf8() == sequencia) {
                texto += letra;
                i += n;
                continue;
            }
        }
        texto += QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, u'0');
        ++i;
    }
    return texto;
}

// What a folder entry is, for the listing and for the watches.
enum class Tipo { Arquivo, Pasta, Outro };

// Regular files and links to regular files (or to nothing) are files; folders are folders
// (links to folders are not followed); everything else is a system entry.
Tipo tipoEntrada(const QByteArray& caminho, unsigned char dtype) {
    struct stat st {};
    if (dtype == DT_UNKNOWN) {
        if (::lstat(caminho.constData(), &st) != 0) {
            return Tipo::Outro;
        }
        dtype = S_ISREG(st.st_mode)   ? DT_REG
                : S_ISDIR(st.st_mode) ? DT_DIR
                : S_ISLNK(st.st_mode) ? DT_LNK
                                      : DT_UNKNOWN;
    }
    switch (dtype) {
    case DT_REG:
        return Tipo::Arquivo;
    case DT_DIR:
        return Tipo::Pasta;
    case DT_LNK:
        if (::stat(caminho.constData(), &st) != 0) {
            return errno == ENOENT ? Tipo::Arquivo : Tipo::Outro; // dangling: unreadable file
        }
        return S_ISREG(st.st_mode) ? Tipo::Arquivo : Tipo::Outro;
    default:
        return Tipo::Outro;
    }
}

qint64 nanossegundos(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

MarcaArquivo marcaDe(const struct stat& st) {
    MarcaArquivo m;
    m.tamanho = st.st_size;
    m.modificado = nanossegundos(st.st_mtim);
    m.alterado = nanossegundos(st.st_ctim);
    m.inode = st.st_ino;
    return m;
}

// The MarcaArquivo of the regular file (or link to one) `nome` in the folder `pasta`; none
// when it cannot be taken.
MarcaArquivo marcaEntrada(int pasta, const char* nome) {
    struct stat st {};
    if (::fstatat(pasta, nome, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return marcaDe(st);
}

} // namespace

// ---- The threads' way to the main thread --------------------------------------------------

struct CanalPassagem {
    TMonitorDir* monitor = nullptr;
    // Set when the monitor goes away: waiting threads stop waiting.
    std::atomic<bool> abandonado{false};

    // Runs `f` on the monitor's thread and waits for it to end. false when the monitor went
    // away first (f may then never run).
    bool chama(std::function<void(TMonitorDir&)> f) {
        if (abandonado.load()) {
            return false;
        }
        struct Espera {
            std::mutex m;
            std::condition_variable cv;
            bool feita = false;
        };
        auto espera = std::make_shared<Espera>();
        TMonitorDir* alvo = monitor;
        const bool postada = QMetaObject::invokeMethod(
            alvo,
            [espera, alvo, f = std::move(f)] {
                f(*alvo);
                {
                    const std::lock_guard<std::mutex> trava(espera->m);
                    espera->feita = true;
                }
                espera->cv.notify_all();
            },
            Qt::QueuedConnection);
        if (!postada) {
            return false;
        }
        std::unique_lock<std::mutex> trava(espera->m);
        while (!espera->feita) {
            if (abandonado.load()) {
                return false;
            }
            espera->cv.wait_for(trava, std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs `f` on the monitor's thread without waiting for it; calls posted by one thread
    // run in the order they were posted, and not at all once the monitor is gone.
    void posta(std::function<void(TMonitorDir&)> f) {
        if (abandonado.load()) {
            return;
        }
        TMonitorDir* alvo = monitor;
        QMetaObject::invokeMethod(
            alvo, [alvo, f = std::move(f)] { f(*alvo); }, Qt::QueuedConnection);
    }
};

// ---- Change notification (inotify) --------------------------------------------------------

// The first setting of a notifier's watches, done on a pool thread while the pass's search
// lists: the search lists a folder only once its watch is set, so no change in it can fall
// between the two unnoticed, and the watches cost the pass no time of its own.
class VigiaInicial {
public:
    // `pasta` (no "/" at its end) is watched.
    void marca(const QByteArray& pasta) {
        const std::lock_guard<std::mutex> trava(m_);
        prontas_.insert(pasta);
        cv_.notify_all();
    }
    // Every folder is watched, or the watches will not be set (the notifier went away).
    void conclui() {
        {
            const std::lock_guard<std::mutex> trava(m_);
            completa_.store(true);
            prontas_.clear();
        }
        cv_.notify_all();
    }
    bool completa() const { return completa_.load(); }
    // Waits until `pasta` is watched, or the watches are all set, or `parar` answers true.
    void espera(const QByteArray& pasta, const std::function<bool()>& parar) {
        if (completa_.load()) {
            return;
        }
        std::unique_lock<std::mutex> trava(m_);
        while (!completa_.load() && !prontas_.contains(pasta) && !parar()) {
            cv_.wait_for(trava, std::chrono::milliseconds(50));
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    QSet<QByteArray> prontas_;
    std::atomic<bool> completa_{false};
};

class NotificadorPasta {
public:
    NotificadorPasta(const QString& raiz, std::function<void()> aoMudar,
                     std::function<bool(const QString&)> ignora)
        : raiz_(QFile::encodeName(semBarraFinal(raiz))), aoMudar_(std::move(aoMudar)),
          ignora_(std::move(ignora)), inicial_(std::make_shared<VigiaInicial>()) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            GravaLog(TituloLog, QStringLiteral("Não foi possível monitorar %1: %2")
                                    .arg(raiz, QString::fromLocal8Bit(std::strerror(errno))));
            inicial_->conclui();
            return;
        }
        leitor_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(leitor_.get(), &QSocketNotifier::activated, leitor_.get(),
                         [this] { le(); });
        auto feito = std::make_shared<std::promise<void>>();
        tarefa_ = feito->get_future();
        const auto vigiaTudo = [this, feito] {
            QSet<int> vistos;
            vigia(raiz_, &vistos, inicial_.get());
            inicial_->conclui();
            feito->set_value();
        };
        if (!pumpThreadPool().tryStart(vigiaTudo)) {
            vigiaTudo();
        }
    }

    ~NotificadorPasta() {
        abandonado_.store(true);
        esperaInicial();
        leitor_.reset();
        if (fd_ < 0) {
            return;
        }
        // The watches are removed first, and the descriptor is closed a moment later on a
        // pool thread. Closing a descriptor that still holds watches makes the kernel wait
        // for a grace period of its own, often 5 to 25 ms, before close() returns (and a
        // process that ends with it open waits the same at its exit). Watches removed a
        // millisecond before are most often let go of by then, and the close takes a tenth
        // of a millisecond. Nobody waits for it.
        {
            const std::lock_guard<std::mutex> trava(m_);
            for (auto it = pastas_.cbegin(); it != pastas_.cend(); ++it) {
                ::inotify_rm_watch(fd_, it.key());
            }
            pastas_.clear();
        }
        const int fd = fd_;
        fd_ = -1;
        const auto fecha = [fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::close(fd);
        };
        if (!pumpThreadPool().tryStart(fecha)) {
            ::close(fd);
        }
    }

    NotificadorPasta(const NotificadorPasta&) = delete;
    NotificadorPasta& operator=(const NotificadorPasta&) = delete;

    // What the pass's search waits on before it lists a folder.
    std::shared_ptr<VigiaInicial> inicial() const { return inicial_; }
    // Waits until the first setting of the watches has ended.
    void esperaInicial() {
        if (tarefa_.valid()) {
            tarefa_.wait();
        }
    }

private:
    static constexpr uint32_t Mascara = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

    // Watches `pasta` and every folder below it; the descriptors seen go into `vistos`, and
    // each folder is marked in `inicial` as soon as its watch is set. Runs on the pool
    // thread (the first setting) or on the main thread (later ones), which share pastas_.
    void vigia(const QByteArray& pasta, QSet<int>* vistos, VigiaInicial* inicial = nullptr) {
        if (abandonado_.load()) {
            return;
        }
        const int wd = ::inotify_add_watch(fd_, pasta.constData(), Mascara);
        if (wd < 0) {
            const int erro = errno;
            const std::lock_guard<std::mutex> trava(m_);
            if (!avisouLimite_ && (erro == ENOSPC || erro == ENOMEM)) {
                avisouLimite_ = true;
                GravaLog(TituloLog,
                         QStringLiteral("Limite de pastas monitoradas atingido em %1: %2")
                             .arg(QFile::decodeName(pasta),
                                  QString::fromLocal8Bit(std::strerror(erro))));
            }
            return;
        }
        {
            const std::lock_guard<std::mutex> trava(m_);
            pastas_.insert(wd, pasta);
        }
        if (vistos != nullptr) {
            vistos->insert(wd);
        }
        if (inicial != nullptr) {
            inicial->marca(pasta);
        }
        DIR* d = ::opendir(pasta.constData());
        if (d == nullptr) {
            return;
        }
        std::vector<QByteArray> subpastas;
        while (const dirent* e = ::readdir(d)) {
            // Only folders are watched: no path is made for the files beside them.
            if (oculto(e->d_name) || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) {
                continue;
            }
            QByteArray caminho = pasta + '/' + e->d_name;
            if (e->d_type == DT_DIR || tipoEntrada(caminho, DT_UNKNOWN) == Tipo::Pasta) {
                subpastas.push_back(std::move(caminho));
            }
        }
        ::closedir(d);
        for (const QByteArray& s : subpastas) {
            vigia(s, vistos, inicial);
        }
    }

    // Watches the whole tree again and drops the watches of folders no longer in it.
    void sincroniza() {
        esperaInicial();
        QSet<int> vistos;
        vigia(raiz_, &vistos);
        const std::lock_guard<std::mutex> trava(m_);
        for (auto it = pastas_.begin(); it != pastas_.end();) {
            if (!vistos.contains(it.key())) {
                ::inotify_rm_watch(fd_, it.key());
                it = pastas_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The folder of a watch; empty when the watch is not (or no longer) known.
    QByteArray pastaDe(int wd) {
        const std::lock_guard<std::mutex> trava(m_);
        return pastas_.value(wd);
    }

    void le() {
        alignas(inotify_event) char buffer[64 * 1024];
        bool mudou = false;
        bool resincroniza = false;
        std::vector<QByteArray> novas;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + i);
                i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                    mudou = resincroniza = true;
                    continue;
                }
                if ((ev->mask & IN_IGNORED) != 0) {
                    const std::lock_guard<std::mutex> trava(m_);
                    pastas_.remove(ev->wd);
                    continue;
                }
                // A watch the first setting has just made and not yet recorded: its folder
                // is listed after it, so the listing sees what the event says.
                const QByteArray pasta = pastaDe(ev->wd);
                if (pasta.isEmpty()) {
                    continue;
                }
                if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    mudou = true;
                    continue;
                }
                if (ev->len == 0 || oculto(ev->name)) {
                    continue;
                }
                const QByteArray caminho = pasta + '/' + ev->name;
                if (ignora_ && ignora_(QFile::decodeName(caminho))) {
                    continue;
                }
                mudou = true;
                if ((ev->mask & IN_ISDIR) != 0) {
                    if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                        novas.push_back(caminho);
                    } else if ((ev->mask & IN_MOVED_FROM) != 0) {
                        resincroniza = true;
                    }
                }
            }
        }
        if (resincroniza) {
            sincroniza();
        } else {
            // A folder created or moved in: it and its sub-folders are watched from now on
            // (files made in it before the watch are found by the pass this starts).
            for (const QByteArray& p : novas) {
                vigia(p, nullptr);
            }
        }
        if (mudou && aoMudar_) {
            aoMudar_();
        }
    }

    QByteArray raiz_;
    std::function<void()> aoMudar_;
    std::function<bool(const QString&)> ignora_;
    std::shared_ptr<VigiaInicial> inicial_;
    std::future<void> tarefa_;
    std::atomic<bool> abandonado_{false};
    int fd_ = -1;
    std::mutex m_; // pastas_ and avisouLimite_: the first setting runs on a pool thread
    QHash<int, QByteArray> pastas_;
    std::unique_ptr<QSocketNotifier> leitor_;
    bool avisouLimite_ = false;
};

// ---- TRecursiveSearchThread -----------------------------------------------------------

TRecursiveSearchThread::TRecursiveSearchThread(std::shared_ptr<CanalPassagem> canal)
    : FCanal(std::move(canal)) {}

void TRecursiveSearchThread::run() {
    FIgnoradoBytes = QFile::encodeName(QDir::cleanPath(FIgnorado));
    FRaiz = QFile::encodeName(comBarraFinal(FStartDir));
    PilhaPastas pilha;
    pilha.pastas.push_back(FRaiz);
    Percurso meu;
    if (FAjudantes > 0) {
        // A second walker shares the folders: a pass over an unchanged tree is a stat per
        // file, and the two cores split them.
        Percurso dele;
        std::thread ajudante([this, &pilha, &dele] {
            caminha(pilha, dele);
            entrega(dele, false);
        });
        caminha(pilha, meu);
        ajudante.join();
        meu.ilegiveis << dele.ilegiveis;
        meu.intraduziveis << dele.intraduziveis;
    } else {
        caminha(pilha, meu);
    }
    entrega(meu, !isInterruptionRequested());
}

void TRecursiveSearchThread::caminha(PilhaPastas& pilha, Percurso& percurso) {
    for (;;) {
        QByteArray pasta;
        {
            std::unique_lock<std::mutex> trava(pilha.m);
            while (pilha.pastas.empty() && pilha.ocupados > 0 && !isInterruptionRequested()) {
                pilha.cv.wait_for(trava, std::chrono::milliseconds(50));
            }
            if (pilha.pastas.empty() || isInterruptionRequested()) {
                pilha.cv.notify_all();
                return;
            }
            pasta = std::move(pilha.pastas.back());
            pilha.pastas.pop_back();
            ++pilha.ocupados;
        }
        std::vector<QByteArray> subpastas;
        lista(pasta, percurso, subpastas);
        {
            const std::lock_guard<std::mutex> trava(pilha.m);
            // Taken from the top: the first sub-folder of a folder is walked next.
            for (auto it = subpastas.rbegin(); it != subpastas.rend(); ++it) {
                pilha.pastas.push_back(std::move(*it));
            }
            --pilha.ocupados;
        }
        pilha.cv.notify_all();
    }
}

void TRecursiveSearchThread::lista(const QByteArray& pasta, Percurso& percurso,
                                   std::vector<QByteArray>& subpastas) {
    if (FVigia && !FVigia->completa()) {
        // Listed only once watched (the notifier's folders have no "/" at their end).
        FVigia->espera(pasta.size() > 1 ? pasta.first(pasta.size() - 1) : pasta,
                       [this] { return isInterruptionRequested(); });
    }
    DIR* d = ::opendir(pasta.constData());
    if (d == nullptr) {
        // A sub-folder removed since its parent was listed is simply gone; any other
        // failure (and any failure at the root) leaves the folder's content unknown.
        if (pasta == FRaiz || (errno != ENOENT && errno != ENOTDIR)) {
            percurso.ilegiveis << QFile::decodeName(pasta);
        }
        return;
    }
    // The folder's part of each path is turned into text once.
    const QString pastaTexto = QFile::decodeName(pasta);
    const int fdPasta = ::dirfd(d);
    // The one name of this folder that is never listed, when the ignored file lies here.
    const QByteArrayView nomeIgnorado = FIgnoradoBytes.size() > pasta.size() &&
                                                FIgnoradoBytes.startsWith(pasta) &&
                                                !FIgnoradoBytes.sliced(pasta.size()).contains('/')
                                            ? QByteArrayView(FIgnoradoBytes).sliced(pasta.size())
                                            : QByteArrayView();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        if (isInterruptionRequested()) {
            break;
        }
        const char* nome = e->d_name;
        if (oculto(nome) || (!nomeIgnorado.isEmpty() && nomeIgnorado == QByteArrayView(nome))) {
            errno = 0;
            continue;
        }
        // A plain file or folder is known from the listing alone; a link or an entry of a
        // file system that does not say is looked at.
        const Tipo t = e->d_type == DT_REG   ? Tipo::Arquivo
                       : e->d_type == DT_DIR ? Tipo::Pasta
                                             : tipoEntrada(pasta + nome, e->d_type);
        if (t != Tipo::Outro && !nomeTraduzivel(nome)) {
            // Neither it nor anything below it can be named on the way to the server.
            percurso.intraduziveis << pasta + nome;
        } else if (t == Tipo::Pasta) {
            subpastas.push_back(pasta + nome + '/');
        } else if (t == Tipo::Arquivo) {
            percurso.arquivos.append({textoDe(pastaTexto, nome), marcaEntrada(fdPasta, nome)});
            if (percurso.arquivos.size() >= percurso.lote) {
                entrega(percurso, false);
            }
        }
        errno = 0;
    }
    if (errno != 0) {
        percurso.ilegiveis << QFile::decodeName(pasta);
    }
    ::closedir(d);
}

void TRecursiveSearchThread::entrega(Percurso& percurso, bool fim) {
    if (!percurso.arquivos.isEmpty()) {
        QList<ArquivoListado> lote;
        lote.swap(percurso.arquivos);
        // Not waited for: the search goes on listing while the main thread takes the batch
        // (a file whose MarcaArquivo is unchanged costs it a look-up, and no worker).
        FCanal->posta([this, lote](TMonitorDir& m) { m.recebeArquivos(this, lote); });
        // Small batches first, so hashing starts at once; larger ones later.
        percurso.lote = std::min(percurso.lote * 2, 256);
    }
    if (fim) {
        const QStringList ilegiveis = percurso.ilegiveis;
        const QList<QByteArray> intraduziveis = percurso.intraduziveis;
        FCanal->posta([ilegiveis, intraduziveis](TMonitorDir& m) {
            m.buscaTerminou(ilegiveis, intraduziveis);
        });
    }
}

// ---- TWorkerThread --------------------------------------------------------------------

TWorkerThread::TWorkerThread(std::shared_ptr<CanalPassagem> canal, std::chrono::nanoseconds margem,
                             std::function<void(const QString&)> duranteLeitura)
    : FCanal(std::move(canal)), FMargem(margem), FDuranteLeitura(std::move(duranteLeitura)) {}

TWorkerThread::Leitura TWorkerThread::CalculaMd5(const QString& arquivo, QString& md5,
                                                 const std::function<bool()>& parar) {
    MarcaArquivo marca;
    return CalculaMd5(arquivo, md5, marca, std::chrono::nanoseconds::zero(), parar);
}

TWorkerThread::Leitura TWorkerThread::CalculaMd5(const QString& arquivo, QString& md5,
                                                 MarcaArquivo& marca,
                                                 std::chrono::nanoseconds margem,
                                                 const std::function<bool()>& parar) {
    md5.clear();
    marca = {};
    // Taken before anything of the file is looked at: a change after this moment gets a
    // last-change time the file system's clock gives after it.
    timespec inicio{};
    ::clock_gettime(CLOCK_REALTIME, &inicio);
    const QByteArray nome = QFile::encodeName(arquivo);
    // O_NONBLOCK: a FIFO put in a file's place must not hold the worker.
    const int fd = ::open(nome.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int erro = errno;
        struct stat st {};
        if ((erro == ENOENT || erro == ENOTDIR) && ::lstat(nome.constData(), &st) != 0) {
            return Leitura::Sumiu;
        }
        return Leitura::Ilegivel;
    }
    struct stat antes {};
    if (::fstat(fd, &antes) != 0 || !S_ISREG(antes.st_mode)) {
        ::close(fd);
        return Leitura::Ilegivel;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t Pedaco = 256 * 1024;
    thread_local std::unique_ptr<char[]> buffer(new char[Pedaco]);
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 lidos = 0;
    Leitura desfecho = Leitura::Ok;
    for (;;) {
        if (parar && parar()) {
            desfecho = Leitura::Interrompida;
            break;
        }
        const ssize_t n = ::read(fd, buffer.get(), Pedaco);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            desfecho = Leitura::Ilegivel;
            break;
        }
        if (n == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.get(), n));
        lidos += n;
        if (lidos == antes.st_size) {
            // All the file held when it was opened: one more read would only find its end
            // (a file that grew meanwhile is told by the stat below, and read again).
            break;
        }
    }
    if (desfecho != Leitura::Ok) {
        ::close(fd);
        return desfecho;
    }
    md5 = QString::fromLatin1(hash.result().toHex().toUpper());
    // The MD5 belongs to the MarcaArquivo only when nothing changed the file while it was
    // read, and when no change right after the read can fall in the same tick of the file
    // system's clock as the last one.
    struct stat depois {};
    if (::fstat(fd, &depois) == 0) {
        const MarcaArquivo lida = marcaDe(depois);
        if (lida == marcaDe(antes) && lida.alterado < nanossegundos(inicio) - margem.count()) {
            marca = lida;
        }
    }
    ::close(fd);
    return Leitura::Ok;
}

void TWorkerThread::run() {
    QList<ArquivoLido> feitos;
    QStringList sumidos;
    QStringList devolvidos;
    int pedacos = 0;
    const auto parar = [this, &pedacos] {
        if (pedacos++ == 1 && FDuranteLeitura) {
            FDuranteLeitura(FFile);
        }
        return isInterruptionRequested();
    };
    MarcaArquivo marca;
    for (;;) {
        // Hand over what was done and take the next files (none: the worker ends).
        auto lote = std::make_shared<QStringList>();
        const bool ok = FCanal->chama([this, lote, feitos, sumidos, devolvidos](TMonitorDir& m) {
            *lote = m.trocaResultados(this, feitos, sumidos, devolvidos);
        });
        if (!ok || lote->isEmpty() || !devolvidos.isEmpty()) {
            return;
        }
        feitos.clear();
        sumidos.clear();
        for (qsizetype i = 0; i < lote->size(); ++i) {
            FFile = lote->at(i);
            if (isInterruptionRequested()) {
                devolvidos = lote->mid(i);
                break;
            }
            pedacos = 0;
            switch (CalculaMd5(FFile, FCheckSum, marca, FMargem, parar)) {
            case Leitura::Ok:
                feitos.append({FFile, FCheckSum, marca});
                break;
            case Leitura::Ilegivel:
                feitos.append({FFile, QString(), {}});
                break;
            case Leitura::Sumiu:
                sumidos << FFile;
                break;
            case Leitura::Interrompida:
                devolvidos = lote->mid(i);
                break;
            }
            if (!devolvidos.isEmpty()) {
                break;
            }
        }
        if (!devolvidos.isEmpty()) {
            // One last call gives the results and the unfinished files back.
            FCanal->chama([this, feitos, sumidos, devolvidos](TMonitorDir& m) {
                m.trocaResultados(this, feitos, sumidos, devolvidos);
            });
            return;
        }
    }
}

// ---- TMonitorDir ----------------------------------------------------------------------

TMonitorDir::TMonitorDir(QObject* owner)
    : QObject(owner), FCanal(std::make_shared<CanalPassagem>()) {
    FCanal->monitor = this;
    FTimerNotificacao.setSingleShot(true);
    connect(&FTimerNotificacao, &QTimer::timeout, this, &TMonitorDir::verificaPorNotificacao);
    FArquivo.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    }
}

TMonitorDir::~TMonitorDir() {
    Fenabled = false;
    FChangeDir.reset();
    FCanal->abandonado.store(true);
    for (QThread* t : FThreads) {
        t->requestInterruption();
    }
    for (QThread* t : FThreads) {
        t->disconnect(this);
        t->wait();
        delete t;
    }
    FThreads.clear();
    if (FEspera != nullptr) {
        FEspera->quit();
    }
    if (FCarga.valid()) {
        FCarga.wait();
    }
}

QString TMonitorDir::arquivoEstado() const {
    const QString pasta = FDirLog.isEmpty() ? QDir::currentPath() : FDirLog;
    return comBarraFinal(pasta) + QString::fromLatin1(ArquivoEstado::NomeArquivo);
}

namespace {

// What tells one version of the state file from another.
QString assinatura(const QString& arquivo) {
    struct stat st {};
    if (::stat(QFile::encodeName(arquivo).constData(), &st) != 0) {
        return QString();
    }
    return QStringLiteral("%1|%2|%3|%4.%5")
        .arg(arquivo)
        .arg(st.st_ino)
        .arg(st.st_size)
        .arg(st.st_mtim.tv_sec)
        .arg(st.st_mtim.tv_nsec);
}

} // namespace

void TMonitorDir::carregaEstado() {
    FArquivo.setCaminho(arquivoEstado());
    const QString caminho = FArquivo.caminho();
    ++FGeracao;
    if (FCarga.valid()) {
        if (FCargaCaminho == caminho) {
            return; // this very file is being read
        }
        estado(); // the reading of another place ends first (its rows are replaced below)
    }
    const QString versao = assinatura(caminho);
    if (!versao.isEmpty() && versao == FVersaoCarregada) {
        // The saved state is this very file as it was read (nothing was written since):
        // reading it again would give the same rows.
        return;
    }
    // Read on a pool thread: the folder's watches and the pass's listing go on meanwhile,
    // and estado() takes the rows up when they are first needed.
    FArquivo.preparaLeitura();
    auto promessa = std::make_shared<std::promise<Carga>>();
    FCarga = promessa->get_future();
    FCargaCaminho = caminho;
    const auto le = [promessa, caminho] {
        try {
            Carga c;
            c.leitura = ArquivoEstado::le(caminho, c.tabela);
            c.versao = assinatura(caminho);
            promessa->set_value(std::move(c));
        } catch (...) {
            promessa->set_exception(std::current_exception());
        }
    };
    if (!pumpThreadPool().tryStart(le)) {
        le();
    }
}

TabelaArquivos& TMonitorDir::estado() {
    if (!FCarga.valid()) {
        return Fdataset_old;
    }
    Carga c = FCarga.get();
    Fdataset_old = std::move(c.tabela);
    FVersaoCarregada = c.versao;
    if (FCargaCaminho == FArquivo.caminho()) {
        FArquivo.adotaLeitura(c.leitura);
    } // else the place changed meanwhile: the rows are written whole at the new one
    if (c.leitura.descartados > 0 || !c.leitura.cabecalhoOk) {
        GravaLog(
            TituloLog,
            QStringLiteral("%1: %2 linha(s) danificada(s) ignorada(s)%3")
                .arg(FCargaCaminho)
                .arg(c.leitura.descartados)
                .arg(c.leitura.cabecalhoOk ? QString() : QStringLiteral(", formato desconhecido")));
    }
    return Fdataset_old;
}

const TabelaArquivos& TMonitorDir::estadoSalvo() const {
    return const_cast<TMonitorDir*>(this)->estado();
}

void TMonitorDir::setDiretorio(const QString& diretorio) {
    if (!diretorio.trimmed().isEmpty() && !QFileInfo(diretorio).isDir()) {
        throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(diretorio));
    }
    FDiretorio = diretorio;
}

void TMonitorDir::setDirLog(const QString& dirLog) {
    if (!dirLog.trimmed().isEmpty()) {
        if (!QFileInfo(dirLog).isDir()) {
            throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(dirLog));
        }
        if (dirLog == FDiretorio) {
            throw ErroMonitor(
                QStringLiteral("o diretorio de log e monitoramento, não podem ser os mesmos."));
        }
    }
    FDirLog = dirLog;
    FArquivo.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    }
}

bool TMonitorDir::limiteThreads() const {
    const int ajudante = FBuscaAjudada && FBusca != nullptr ? 1 : 0;
    return static_cast<int>(FThreads.size()) + ajudante >= std::max(FNumThreads, 2);
}

void TMonitorDir::setNumThreads(int numThreads) {
    FNumThreads = numThreads;
    if (FNumThreads < FThreads.size() && FThreads.size() > 1) {
        FThreads.last()->requestInterruption();
    } else if (FPassoAtivo && !limiteThreads() && !listBox_processo.empty()) {
        iniciaWorker(QThread::LowestPriority);
    }
}

void TMonitorDir::setEnabled(bool enabled) {
    if (!enabled) {
        Fenabled = false;
        terminaThreads();
        FChangeDir.reset();
        FTimerNotificacao.stop();
        FPendente = false;
        if (FEspera != nullptr) {
            FEspera->quit();
        }
        Q_EMIT enabledChanged(false);
        return;
    }
    Fenabled = true;
    Fdataset_new.clear();
    FPosicaoListada.clear();
    ++FGeracao;
    FArquivo.setCaminho(arquivoEstado());
    if (QFileInfo::exists(arquivoEstado())) {
        carregaEstado();
    } else {
        estado().clear();
        FVersaoCarregada.clear();
    }
    Q_EMIT enabledChanged(true);
    if (FDiretorio.isEmpty() || !QFileInfo(FDiretorio).isDir()) {
        FChangeDir.reset();
        throw ErroMonitor(QStringLiteral("Diretorio %1 não existe.").arg(FDiretorio));
    }
    FChangeDir = std::make_unique<NotificadorPasta>(
        FDiretorio, [this] { notificado(); },
        [this](const QString& caminho) {
            return QDir::cleanPath(caminho) == QDir::cleanPath(arquivoEstado());
        });
    // The watches are set while the first pass lists (each folder before its listing); the
    // folders it did not list (names that are not UTF-8) are watched before this returns.
    const auto esperaVigia = qScopeGuard([this] {
        if (FChangeDir) {
            FChangeDir->esperaInicial();
        }
    });
    IniciaVerificacao();
}

void TMonitorDir::Add(const QString& Filename, const QString& CheckSum) {
    Add(Filename, CheckSum, {});
}

void TMonitorDir::Add(const QString& Filename, const QString& CheckSum, const MarcaArquivo& marca) {
    adiciona(Filename, CheckSum.trimmed().isEmpty() ? QString() : CheckSum, marca,
             estado().indexOf(Filename));
}

void TMonitorDir::adiciona(const QString& arquivo, const QString& md5, const MarcaArquivo& marca,
                           int salva) {
    if (salva >= 0 && static_cast<size_t>(salva) < FPosicaoListada.size()) {
        int& posicao = FPosicaoListada[static_cast<size_t>(salva)];
        if (posicao >= 0) {
            // Listed already (the same file twice): the later result stands.
            Fdataset_new[static_cast<size_t>(posicao)] = {arquivo, md5, marca, salva};
            return;
        }
        posicao = static_cast<int>(Fdataset_new.size());
    }
    Fdataset_new.push_back({arquivo, md5, marca, salva});
}

void TMonitorDir::iniciaWorker(QThread::Priority prioridade) {
    auto* worker = new TWorkerThread(FCanal, FMargemRecente, DuranteLeitura);
    connect(worker, &QThread::finished, this, [this, worker] { threadTerminou(worker); });
    FThreads.append(worker);
    worker->start(prioridade);
}

void TMonitorDir::processaMensagens() {
    // At most once a millisecond: a row or a file that takes no time need not pay for a
    // turn of the event loop, and nothing waits longer than that for its turn.
    if (!FUltimasMensagens.isValid() || FUltimasMensagens.nsecsElapsed() >= 1000000) {
        QCoreApplication::processEvents();
        FUltimasMensagens.start();
    }
}

void TMonitorDir::HandleFileQueued(QObject* Sender) {
    Q_UNUSED(Sender);
    if (FNumThreads < FThreads.size() && FThreads.size() > 1) {
        FThreads.last()->requestInterruption();
    }
    processaMensagens();
    if (!FPassoAtivo || limiteThreads() || listBox_processo.empty()) {
        return;
    }
    iniciaWorker(QThread::HighPriority);
    processaMensagens();
}

void TMonitorDir::recebeArquivos(QObject* busca, const QList<ArquivoListado>& arquivos) {
    if (!FPassoAtivo) {
        return;
    }
    const TabelaArquivos& salvo = estado();
    for (const ArquivoListado& a : arquivos) {
        if (a.marca.valida()) {
            const int i = salvo.indexOf(a.arquivo);
            if (i >= 0) {
                const LinhaEstado& salva = salvo[i];
                if (!salva.md5.isEmpty() && salva.marca == a.marca) {
                    // Unchanged since its MD5 was read: the listing shares the saved row's
                    // texts.
                    adiciona(salva.arquivo, salva.md5, salva.marca, i);
                    continue;
                }
            }
        }
        listBox_processo.push_back(a.arquivo);
        ++FArquivosLidos;
        if (AoEnfileirar) {
            AoEnfileirar(a.arquivo);
        }
        HandleFileQueued(busca);
    }
}

void TMonitorDir::buscaTerminou(const QStringList& ilegiveis,
                                const QList<QByteArray>& intraduziveis) {
    if (!FPassoAtivo) {
        return;
    }
    FBuscaCompleta = true;
    FPastasIlegiveis = ilegiveis;
    for (const QString& p : ilegiveis) {
        GravaLog(TituloLog, QStringLiteral("Não foi possível listar a pasta %1").arg(p));
    }
    // Once per name while it stays in the tree (one that comes back is logged again).
    QSet<QByteArray> presentes;
    for (const QByteArray& c : intraduziveis) {
        presentes.insert(c);
        if (!FNomesAvisados.contains(c)) {
            GravaLog(TituloLog, QStringLiteral("Nome que não é UTF-8 válido, fica fora do "
                                               "espelho: %1")
                                    .arg(caminhoParaLog(c)));
        }
    }
    FNomesAvisados = std::move(presentes);
}

QStringList TMonitorDir::trocaResultados(TWorkerThread* worker, const QList<ArquivoLido>& feitos,
                                         const QStringList& sumidos,
                                         const QStringList& devolvidos) {
    Q_UNUSED(sumidos); // gone since the listing: they stay out of it
    if (!FPassoAtivo) {
        return {};
    }
    for (const ArquivoLido& f : feitos) {
        Add(f.arquivo, f.md5, f.marca);
    }
    for (auto it = devolvidos.crbegin(); it != devolvidos.crend(); ++it) {
        listBox_processo.push_front(*it);
    }
    if (worker->isInterruptionRequested() || listBox_processo.empty()) {
        return {};
    }
    // A share of what is queued, so that the workers end together.
    const qsizetype workers = std::max<qsizetype>(1, FThreads.size() - 1);
    const qsizetype quantos = std::clamp<qsizetype>(
        static_cast<qsizetype>(listBox_processo.size()) / (2 * workers), 1, 32);
    QStringList lote;
    lote.reserve(quantos);
    while (lote.size() < quantos && !listBox_processo.empty()) {
        lote << std::move(listBox_processo.front());
        listBox_processo.pop_front();
    }
    return lote;
}

void TMonitorDir::threadTerminou(QThread* thread) {
    FThreads.removeOne(thread);
    if (thread == FBusca) {
        FBusca = nullptr;
    }
    thread->deleteLater();
    if (FPassoAtivo && !listBox_processo.empty() && !limiteThreads()) {
        // Files given back by a worker that was asked to stop, with none left to take them.
        iniciaWorker(QThread::HighPriority);
    }
    if (!FThreads.isEmpty()) {
        return;
    }
    if (FEspera != nullptr) {
        FEspera->quit();
    } else if (!Fworking && FPendente && Fenabled) {
        FPendente = false;
        QTimer::singleShot(0, this, &TMonitorDir::verificaPorNotificacao);
    }
}

void TMonitorDir::terminaThreads() {
    for (auto it = FThreads.crbegin(); it != FThreads.crend(); ++it) {
        (*it)->requestInterruption();
    }
}

void TMonitorDir::notificado() {
    if (!Fenabled) {
        return;
    }
    if (Fworking || !FThreads.isEmpty()) {
        FPendente = true;
        return;
    }
    if (!FTimerNotificacao.isActive()) {
        FTimerNotificacao.start(FAtraso);
    }
}

void TMonitorDir::verificaPorNotificacao() {
    try {
        IniciaVerificacao();
    } catch (const std::exception& e) {
        GravaLog(TituloLog, QString::fromUtf8(e.what()));
    }
}

void TMonitorDir::IniciaVerificacao() {
    if (!Fenabled) {
        return;
    }
    if (Fworking || !FThreads.isEmpty()) {
        // Never a second comparison over the same tables: one more pass follows this one.
        FPendente = true;
        return;
    }
    Fworking = true;
    FPendente = false;
    FTimerNotificacao.stop();
    const quint64 geracao = FGeracao;
    Fdataset_new.clear();
    listBox_processo.clear();
    FBuscaCompleta = false;
    FPastasIlegiveis.clear();
    FArquivosLidos = 0;
    FPassoAtivo = true;

    auto* busca = new TRecursiveSearchThread(FCanal);
    busca->setStartDir(FDiretorio);
    busca->setIgnorado(arquivoEstado());
    // The search's second walker counts as one of the pass's threads while it walks.
    FBuscaAjudada = std::max(FNumThreads, 2) >= 3;
    busca->setAjudantes(FBuscaAjudada ? 1 : 0);
    FBusca = busca;
    if (FChangeDir) {
        busca->setVigia(FChangeDir->inicial());
    }
    connect(busca, &QThread::finished, this, [this, busca] { threadTerminou(busca); });
    FThreads.append(busca);
    busca->start(QThread::HighPriority);
    // The saved state may still be being read: the search lists meanwhile (what it finds
    // waits in the event queue until the loop below runs).
    const int salvas = estado().count();
    Fdataset_new.reserve(static_cast<size_t>(salvas));
    FPosicaoListada.assign(static_cast<size_t>(salvas), -1);

    QEventLoop espera;
    FEspera = &espera;
    espera.exec();
    FEspera = nullptr;
    FPassoAtivo = false;

    QString erro;
    try {
        if (Fenabled && geracao == FGeracao && FBuscaCompleta && FThreads.isEmpty() &&
            listBox_processo.empty()) {
            compara();
        } else {
            terminaThreads();
        }
    } catch (const std::exception& e) {
        erro = QString::fromUtf8(e.what());
    }
    listBox_processo.clear();
    Fworking = false;
    Q_EMIT verificacaoConcluida();
    if (FPendente && Fenabled) {
        if (FThreads.isEmpty()) {
            FPendente = false;
            QTimer::singleShot(0, this, &TMonitorDir::verificaPorNotificacao);
        } // else: the last thread to end starts it
    }
    if (!erro.isNull()) {
        throw std::runtime_error(erro.toStdString());
    }
}

void TMonitorDir::compara() {
    const quint64 geracao = FGeracao;
    const auto valida = [&] { return geracao == FGeracao; };
    const auto ativo = [&] { return Fenabled && valida(); };
    const auto dispara = [this](const Tchangearquivo& evento, const QString& arquivo, bool& valid) {
        if (evento) {
            evento(this, arquivo, valid);
        }
    };
    const auto abaixoDeIlegivel = [this](const QString& arquivo) {
        return std::any_of(FPastasIlegiveis.cbegin(), FPastasIlegiveis.cend(),
                           [&](const QString& p) { return arquivo.startsWith(p); });
    };

    // 1.
    FArquivo.salva(estado());
    const std::vector<LinhaListada> copia = std::move(Fdataset_new);
    const std::vector<int> posicao = std::move(FPosicaoListada);
    Fdataset_new.clear();
    FPosicaoListada.clear();

    // 2. The saved rows, in their order.
    for (int i = 0; i < Fdataset_old.count() && ativo(); ++i) {
        const LinhaEstado salva = Fdataset_old[i];
        const int j =
            static_cast<size_t>(i) < posicao.size() ? posicao[static_cast<size_t>(i)] : -1;
        if (j >= 0) {
            const QString& md5 = copia[static_cast<size_t>(j)].md5;
            const MarcaArquivo& marca = copia[static_cast<size_t>(j)].marca;
            // An unreadable file (no MD5) never counts as changed by its content.
            if ((!md5.isEmpty() && md5 != salva.md5) || salva.validou != QLatin1String("S")) {
                bool valid = true;
                dispara(OnEditArquivo, salva.arquivo, valid);
                if (valida()) {
                    dispara(OnChange, salva.arquivo, valid);
                }
                if (!valida()) {
                    break; // the tables were replaced meanwhile (enabled again)
                }
                if (valid) {
                    const int k =
                        Fdataset_old.grava({salva.arquivo, md5, QStringLiteral("S"), marca});
                    FArquivo.gravaLinha(Fdataset_old, k);
                }
            } else if (!md5.isEmpty() && marca != salva.marca) {
                // The same content under another MarcaArquivo (touched, copied over with the
                // same bytes, read for the first time since the journal had none): recorded,
                // so that the next pass need not read it.
                const int k = Fdataset_old.grava({salva.arquivo, salva.md5, salva.validou, marca});
                FArquivo.gravaLinha(Fdataset_old, k);
            }
        } else if (!abaixoDeIlegivel(salva.arquivo)) {
            bool valid = true;
            dispara(OnDeleteArquivo, salva.arquivo, valid);
            if (valida()) {
                dispara(OnChange, salva.arquivo, valid);
            }
            if (!valida()) {
                break;
            }
            if (valid) {
                const int k = Fdataset_old.grava({salva.arquivo, salva.md5, QStringLiteral("R")});
                FArquivo.gravaLinha(Fdataset_old, k);
            }
        }
        FArquivo.salva(Fdataset_old);
        processaMensagens();
    }
    if (!valida()) {
        return;
    }

    // 3. Rows whose disappearance was handled go, also after the monitor was disabled.
    const QStringList removidos =
        Fdataset_old.removeSe([](const LinhaEstado& l) { return l.validou == QLatin1String("R"); });
    FArquivo.gravaRemocoes(Fdataset_old, removidos);
    FArquivo.salva(Fdataset_old);

    // 4. New files, in the listing's order.
    for (size_t i = 0; i < copia.size() && ativo(); ++i) {
        const LinhaListada& nova = copia[i];
        // Listed with a saved row and no row removed: still saved (else looked up).
        if (removidos.isEmpty() ? nova.salva >= 0 : Fdataset_old.indexOf(nova.arquivo) >= 0) {
            continue;
        }
        int k = Fdataset_old.grava({nova.arquivo, nova.md5, QString(), nova.marca});
        FArquivo.gravaLinha(Fdataset_old, k);
        bool valid = true;
        dispara(OnInsertArquivo, nova.arquivo, valid);
        if (valida()) {
            dispara(OnChange, nova.arquivo, valid);
        }
        if (!valida()) {
            return;
        }
        if (valid) {
            k = Fdataset_old.grava({nova.arquivo, nova.md5, QStringLiteral("S"), nova.marca});
            FArquivo.gravaLinha(Fdataset_old, k);
        }
        FArquivo.salva(Fdataset_old);
        processaMensagens();
    }

    // 5.
    FArquivo.sincroniza(Fdataset_old);
}

} // namespace backupov

// The monitor's meta-object code is compiled here rather than with every other class's: a
// program that uses only the monitor (the benchmark driver) then links only what the monitor
// needs, not the whole agent and its client libraries.
#include "moc_DirMonitor.cpp"
