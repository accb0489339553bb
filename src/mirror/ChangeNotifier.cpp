#include "mirror/ChangeNotifier.h"

#include "common/ProgramLog.h"
#include "common/Pump.h"
#include "mirror/FolderEntries.h"

#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace backupov {

namespace {

QString semBarraFinal(const QString& pasta) {
    QString p = pasta;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return p;
}

} // namespace

NotificadorPasta::NotificadorPasta(const QString& raiz, std::function<void()> aoMudar,
                                   std::function<bool(const QString&)> ignora)
    : raiz_(QFile::encodeName(semBarraFinal(raiz))), aoMudar_(std::move(aoMudar)),
      ignora_(std::move(ignora)), inicial_(std::make_shared<VigiaInicial>()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        GravaLog(TituloLogMonitor, QStringLiteral("Não foi possível monitorar %1: %2")
                                       .arg(raiz, QString::fromLocal8Bit(std::strerror(errno))));
        inicial_->conclui();
        return;
    }
    leitor_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(leitor_.get(), &QSocketNotifier::activated, leitor_.get(), [this] { le(); });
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

NotificadorPasta::~NotificadorPasta() {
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

void NotificadorPasta::vigia(const QByteArray& pasta, QSet<int>* vistos, VigiaInicial* inicial) {
    if (abandonado_.load()) {
        return;
    }
    const int wd = ::inotify_add_watch(fd_, pasta.constData(), Mascara);
    if (wd < 0) {
        const int erro = errno;
        const std::lock_guard<std::mutex> trava(m_);
        if (!avisouLimite_ && (erro == ENOSPC || erro == ENOMEM)) {
            avisouLimite_ = true;
            GravaLog(
                TituloLogMonitor,
                QStringLiteral("Limite de pastas monitoradas atingido em %1: %2")
                    .arg(QFile::decodeName(pasta), QString::fromLocal8Bit(std::strerror(erro))));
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
        if (e->d_type == DT_DIR || tipoEntrada(caminho, DT_UNKNOWN) == TipoEntrada::Pasta) {
            subpastas.push_back(std::move(caminho));
        }
    }
    ::closedir(d);
    for (const QByteArray& s : subpastas) {
        vigia(s, vistos, inicial);
    }
}

void NotificadorPasta::sincroniza() {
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

QByteArray NotificadorPasta::pastaDe(int wd) {
    const std::lock_guard<std::mutex> trava(m_);
    return pastas_.value(wd);
}

void NotificadorPasta::le() {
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

} // namespace backupov
