#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace backupov::test {

// A TCP port on loopback, held for as long as this object lives so no other process takes
// it meanwhile: closed (bound but not listening, so connections are refused) or listening
// without ever answering (the kernel completes connects; nobody accepts or replies: a
// server that hangs).
class PortaLocal {
public:
    explicit PortaLocal(bool escutando) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        porta_ = ntohs(a.sin_port);
        if (escutando && ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
    }
    ~PortaLocal() { ::close(fd_); }
    PortaLocal(const PortaLocal&) = delete;
    PortaLocal& operator=(const PortaLocal&) = delete;
    int porta() const { return porta_; }

private:
    int fd_ = -1;
    int porta_ = 0;
};

} // namespace backupov::test
