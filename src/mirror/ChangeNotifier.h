#pragma once

// The directory monitor's change notification (mirror/DirMonitor.h): inotify on every folder
// of the tree, read through a QSocketNotifier on the main thread. Folders created or moved
// in later are watched as soon as they appear; a lost event (the kernel's queue overflowed)
// or a folder moved out has the whole tree watched again. The first setting of the watches
// runs on a thread of the shared pool (common/Pump.h) while the first pass lists.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sys/inotify.h>

class QSocketNotifier;

namespace backupov {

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

// Watches the tree below `raiz` and calls `aoMudar` on the main thread after each batch of
// events that says something in it changed; a path for which `ignora` answers true (the
// monitor's own state file) changes nothing. Hidden entries are not watched.
class NotificadorPasta {
public:
    NotificadorPasta(const QString& raiz, std::function<void()> aoMudar,
                     std::function<bool(const QString&)> ignora);
    // Removes the watches at once; the descriptor is closed a moment later on a pool thread.
    ~NotificadorPasta();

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
    void vigia(const QByteArray& pasta, QSet<int>* vistos, VigiaInicial* inicial = nullptr);
    // Watches the whole tree again and drops the watches of folders no longer in it.
    void sincroniza();
    // The folder of a watch; empty when the watch is not (or no longer) known.
    QByteArray pastaDe(int wd);
    // Reads the events that are in (the socket notifier found the descriptor readable).
    void le();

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

} // namespace backupov
