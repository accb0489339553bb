#include "platform/TerminationSignals.h"

#include "common/StopRequest.h"

#include <QProcess>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace backupov::platform {

namespace {

// The pipe the stop is told through: written by the waiting thread (or the fallback
// handler), read on the main thread. Made once, never closed.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipeFeito;
std::atomic<bool> g_capturados{false};
std::atomic<bool> g_instancia{false};

void criaPipe() {
    std::call_once(g_pipeFeito, [] {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
            throw std::runtime_error("socketpair failed");
        }
    });
}

void avisa(int numero) {
    const unsigned char byte = static_cast<unsigned char>(numero);
    // A full pipe only loses a repeat.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

sigset_t sinaisTermino() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}

// Without the waiting thread (a test's process): a plain handler, which only writes.
extern "C" void onTerminationSignal(int number) {
    const int saved = errno;
    avisa(number);
    errno = saved;
}

void instalaHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

void capturaSinaisTermino() {
    if (g_capturados.exchange(true)) {
        return;
    }
    criaPipe();
    const sigset_t sinais = sinaisTermino();
    ::pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
    std::thread([sinais] {
        bool primeiro = true;
        for (;;) {
            int numero = 0;
            if (::sigwait(&sinais, &numero) != 0) {
                continue;
            }
            if (!primeiro) {
                // Asked again (a second ^C): the process ends now.
                static const char texto[] = "backup-ov: encerrado de imediato (segundo sinal)\n";
                [[maybe_unused]] const ssize_t n = ::write(2, texto, sizeof texto - 1);
                ::_exit(128 + numero);
            }
            primeiro = false;
            pedeParada(numero);
            avisa(numero);
            // The last resort, should some step not see the stop: the process ends after
            // PrazoParada, well inside the service's stop time-out.
            std::thread([numero] {
                std::this_thread::sleep_for(PrazoParada);
                static const char texto[] =
                    "backup-ov: a etapa em andamento não parou a tempo; encerrado\n";
                [[maybe_unused]] const ssize_t n = ::write(2, texto, sizeof texto - 1);
                ::_exit(128 + numero);
            }).detach();
        }
    }).detach();
}

void desbloqueiaSinaisTermino() {
    // Only async-signal-safe calls here (between fork and exec).
    const sigset_t sinais = sinaisTermino();
    ::pthread_sigmask(SIG_UNBLOCK, &sinais, nullptr);
}

void preparaProcessoFilho(QProcess& processo) {
    processo.setChildProcessModifier([] { desbloqueiaSinaisTermino(); });
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (g_instancia.exchange(true)) {
        throw std::logic_error("TerminationSignals already installed");
    }
    criaPipe();
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    if (!g_capturados.load()) {
        instalaHandler(onTerminationSignal);
    }
    if (paradaPedida()) {
        // Asked before this existed (during the start-up): told once the loop runs.
        QTimer::singleShot(0, this, [this] {
            if (!avisado_) {
                avisado_ = true;
                Q_EMIT received(sinalDaParada());
            }
        });
    }
}

TerminationSignals::~TerminationSignals() {
    if (!g_capturados.load()) {
        instalaHandler(SIG_DFL);
    }
    delete notifier_;
    g_instancia.store(false);
}

void TerminationSignals::readPipe() {
    unsigned char byte = 0;
    bool recebeu = false;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        recebeu = true;
    }
    if (!recebeu) {
        return;
    }
    if (!g_capturados.load()) {
        pedeParada(byte);
    }
    if (!avisado_) {
        avisado_ = true;
        Q_EMIT received(byte);
    }
}

} // namespace backupov::platform
