#include "platform/SocketState.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace backupov::platform {

bool SocketAberto(int fd) {
    if (fd < 0) {
        return false;
    }
    pollfd pf{};
    pf.fd = fd;
    pf.events = POLLIN;
    const int pronto = ::poll(&pf, 1, 0);
    if (pronto < 0 || (pronto > 0 && (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
        return false;
    }
    if (pronto == 0) {
        return true;
    }
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

} // namespace backupov::platform
