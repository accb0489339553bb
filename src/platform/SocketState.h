#pragma once

// Whether a connected socket still leads somewhere: open, and its peer has not closed its
// end. A socket that is readable with nothing to read has been closed by the peer.

namespace backupov::platform {

// False for a negative descriptor, an error or hang-up on the socket, or an end of stream
// waiting to be read; true when the socket is quiet or has data waiting. Never blocks.
bool SocketAberto(int fd);

} // namespace backupov::platform
