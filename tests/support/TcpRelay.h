#pragma once

// A TCP relay on loopback for the transfer tests: it forwards every connection to a server
// and plays a server that drops its sessions, either all at once (corta) or each one that
// has been quiet for a while (a server's idle limit), or one that stops answering once a
// session is set up (segura). A cut closes both ends of the connection (the client reads
// the end of the stream, the server sees the client leave); connections made after a cut
// are relayed again.
//
// Only the connections made to the relay go through it: an FTP session's data connections
// go to the server's own passive ports.

#include <QString>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace backupov::test {

class RelayTcp {
public:
    // `quieto` > 0: a connection with no byte in either direction for that long is cut.
    RelayTcp(const QString& host, int porta,
             std::chrono::milliseconds quieto = std::chrono::milliseconds(0))
        : quieto_(quieto) {
        alvo_.sin_family = AF_INET;
        alvo_.sin_port = htons(static_cast<uint16_t>(porta));
        if (::inet_pton(AF_INET, host.toLatin1().constData(), &alvo_.sin_addr) != 1) {
            throw std::runtime_error("the relay takes an IPv4 address: " + host.toStdString());
        }
        ouvinte_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (ouvinte_ < 0 || ::bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ouvinte_, 16) != 0 ||
            ::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            throw std::runtime_error("the relay cannot listen on loopback");
        }
        porta_ = ntohs(a.sin_port);
        aceita_ = std::thread([this] { aceita(); });
        if (quieto_.count() > 0) {
            vigia_ = std::thread([this] { vigia(); });
        }
    }

    ~RelayTcp() {
        parando_.store(true);
        ::shutdown(ouvinte_, SHUT_RDWR); // wakes the accept
        aceita_.join();
        if (vigia_.joinable()) {
            vigia_.join();
        }
        const std::lock_guard<std::mutex> trava(lock_);
        for (const auto& l : ligacoes_) {
            fecha(*l);
            l->ida.join();
            l->volta.join();
            ::close(l->cliente);
            ::close(l->servidor);
        }
        ::close(ouvinte_);
    }

    RelayTcp(const RelayTcp&) = delete;
    RelayTcp& operator=(const RelayTcp&) = delete;

    int porta() const { return porta_; }

    // Cuts every connection open now.
    void corta() {
        const std::lock_guard<std::mutex> trava(lock_);
        for (const auto& l : ligacoes_) {
            if (!l->cortada.exchange(true)) {
                ++cortadas_; // counted before the client can see the cut
                fecha(*l);
            }
        }
    }

    // From the client's `n`-th piece of data on (0 is its first), in every connection, the
    // relay drops what the client sends: the server never gets the request and the client
    // waits for an answer that does not come, until the connection is cut (with `quieto`,
    // once it has been quiet that long). A piece is what one read gives; a client that
    // waits for each answer before its next request sends one request per piece.
    void segura(int n) { seguraDe_.store(n); }

    // How many connections were cut so far (by corta or for being quiet).
    int cortadas() const { return cortadas_.load(); }

    // Bytes the clients sent through the relay so far, every connection together.
    qint64 bytesDosClientes() const { return bytesDosClientes_.load(); }

    // How many connections the relay has taken so far.
    int ligacoes() {
        const std::lock_guard<std::mutex> trava(lock_);
        return static_cast<int>(ligacoes_.size());
    }

private:
    using Relogio = std::chrono::steady_clock;

    struct Ligacao {
        int cliente = -1;
        int servidor = -1;
        std::atomic<Relogio::rep> ultimo{0}; // the last byte relayed, either direction
        std::atomic<bool> cortada{false};
        std::atomic<int> terminadas{0}; // directions that have ended
        int pedacosDoCliente = 0;       // pieces read from the client (its thread's alone)
        std::thread ida;
        std::thread volta;
    };

    static Relogio::rep agora() { return Relogio::now().time_since_epoch().count(); }

    static void fecha(Ligacao& l) {
        ::shutdown(l.cliente, SHUT_RDWR);
        ::shutdown(l.servidor, SHUT_RDWR);
    }

    void repassa(Ligacao& l, int de, int para) {
        char bloco[65536];
        for (;;) {
            const ssize_t lidos = ::recv(de, bloco, sizeof bloco, 0);
            if (lidos < 0 && errno == EINTR) {
                continue;
            }
            if (lidos <= 0) {
                break;
            }
            if (de == l.cliente) {
                const int pedaco = l.pedacosDoCliente++;
                const int limite = seguraDe_.load();
                if (limite >= 0 && pedaco >= limite) {
                    continue; // dropped: the connection stays quiet
                }
            }
            l.ultimo.store(agora());
            if (de == l.cliente) {
                bytesDosClientes_ += lidos;
            }
            ssize_t enviados = 0;
            while (enviados < lidos) {
                const ssize_t k = ::send(para, bloco + enviados,
                                         static_cast<size_t>(lidos - enviados), MSG_NOSIGNAL);
                if (k < 0 && errno == EINTR) {
                    continue;
                }
                if (k <= 0) {
                    ::shutdown(de, SHUT_RD);
                    ++l.terminadas;
                    return;
                }
                enviados += k;
            }
        }
        ::shutdown(para, SHUT_WR); // the end of one direction goes on to the other side
        ++l.terminadas;
    }

    void aceita() {
        while (!parando_.load()) {
            const int cliente = ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
            if (cliente < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return; // shut down
            }
            const int servidor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (servidor < 0 ||
                ::connect(servidor, reinterpret_cast<const sockaddr*>(&alvo_), sizeof alvo_) != 0) {
                if (servidor >= 0) {
                    ::close(servidor);
                }
                ::close(cliente);
                continue;
            }
            auto l = std::make_unique<Ligacao>();
            l->cliente = cliente;
            l->servidor = servidor;
            l->ultimo.store(agora());
            Ligacao& r = *l;
            r.ida = std::thread([this, &r] { repassa(r, r.cliente, r.servidor); });
            r.volta = std::thread([this, &r] { repassa(r, r.servidor, r.cliente); });
            const std::lock_guard<std::mutex> trava(lock_);
            ligacoes_.push_back(std::move(l));
        }
    }

    void vigia() {
        const auto limite = std::chrono::duration_cast<Relogio::duration>(quieto_).count();
        while (!parando_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::lock_guard<std::mutex> trava(lock_);
            for (const auto& l : ligacoes_) {
                // A session that is ending by itself is not cut.
                if (l->terminadas.load() == 0 && agora() - l->ultimo.load() >= limite &&
                    !l->cortada.exchange(true)) {
                    ++cortadas_; // counted before the client can see the cut
                    fecha(*l);
                }
            }
        }
    }

    sockaddr_in alvo_{};
    std::chrono::milliseconds quieto_;
    int ouvinte_ = -1;
    int porta_ = 0;
    std::atomic<bool> parando_{false};
    std::atomic<int> cortadas_{0};
    std::atomic<qint64> bytesDosClientes_{0};
    std::atomic<int> seguraDe_{-1}; // segura's piece; -1: everything is relayed
    std::mutex lock_;
    std::list<std::unique_ptr<Ligacao>> ligacoes_;
    std::thread aceita_;
    std::thread vigia_;
};

} // namespace backupov::test
