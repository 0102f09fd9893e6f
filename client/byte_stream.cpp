/*
 * Reads and writes a TCP socket without blocking: a call that cannot proceed returns the poll
 * event to wait for, and only one interrupted by a signal is retried here.
 */
#include "client/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/errors.h"

namespace framechat {

void ByteStream::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void ByteStream::Reset() {
  if (!fd_) return;
  // Linger on with a zero timeout makes the close drop unsent data and send RST instead of FIN, so
  // it must be set first.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.Reset();
}

ByteStream::Io PlainStream::Read(char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, MSG_DONTWAIT);
    if (n >= 0) return {n, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {-1, POLLIN};
    if (errno == ECONNRESET) return {0, 0};  // gone, as after a close
    throw SocketError("recv", errno);
  }
}

ByteStream::Io PlainStream::Write(const char* data, std::size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE, which by default ends the
    // process before EPIPE is seen.
    ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return {n, 0};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {-1, POLLOUT};
    // The server went away: a user reads that, not "Broken pipe".
    if (n == 0 || errno == EPIPE || errno == ECONNRESET) throw ConnectionClosedError();
    throw SocketError("send", errno);
  }
}

}  // namespace framechat
