#include "transport/socket_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "transport/errors.h"

namespace framechat {

SocketConnection::SocketConnection(int fd, std::string peerIp, uint16_t peerPort)
    : Connection(std::move(peerIp), peerPort), fd_(fd) {}

SocketConnection::~SocketConnection() { Close(); }

void SocketConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // nothing useful to do with a failed close of a socket
    fd_ = -1;
  }
}

void SocketConnection::MarkClosing() {
  closing_.store(true, std::memory_order_release);
  // Wakes the owner's blocked read and fails any later send; the owner closes the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
}

// Non-blocking sends with poll() in between, so that one deadline covers every byte rather
// than each system call: a peer that reads a trickle cannot stretch a send out without end.
void SocketConnection::Write(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw SocketError("send", ETIMEDOUT);
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno != EINTR) throw SocketError("poll", errno);
      continue;
    }
    throw SocketError("send", n < 0 ? errno : EPIPE);
  }
}

std::size_t SocketConnection::Read(char* buffer, std::size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw SocketError("recv", errno);
  }
}

}  // namespace framechat
