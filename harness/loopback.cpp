/*
 * Opens, probes and talks over plain IPv4 TCP sockets on 127.0.0.1. A caller typically takes a
 * free port, starts a listener on it, polls until a connect succeeds, then opens its own socket
 * and hands the descriptor to the send and receive helpers. Those helpers keep nothing between
 * calls and leave closing to the descriptor's owner.
 */
#include "harness/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

namespace framechat::harness {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool Connect(int fd, uint16_t port) {
  const sockaddr_in addr = Loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket closes on return, so the port is not reserved and should be bound soon.
uint16_t FreeLoopbackPort() {
  const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  }
  return ntohs(addr.sin_port);
}

bool WaitForListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try gets a new socket, because a failed connect leaves the old one in an unspecified
    // state. The successful probe is a real connection that the listener sees open and close.
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (Connect(fd.get(), port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Fd RawConnect(uint16_t port, const RawConnectOptions& options) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.block ? 0 : SOCK_NONBLOCK), 0));
  if (!fd) return fd;
  // Runs before the bind as well as the connect, so options that must precede either take effect.
  if (options.before) options.before(fd.get());
  if (options.source || options.sourcePort != 0) {
    sockaddr_in local = Loopback(options.sourcePort);
    if (options.sourcePort != 0) SetOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if ((options.source && ::inet_pton(AF_INET, options.source, &local.sin_addr) != 1) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Fd();
    }
  }
  // A non-blocking connect normally reports EINPROGRESS, so its result is ignored and the caller
  // learns the outcome from the socket.
  if (!Connect(fd.get(), port) && options.block) return Fd();
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. One send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Drain(int fd, std::size_t max, std::size_t* got, std::string* into) {
  char buffer[65536];
  std::size_t total = 0;
  while (total < max) {
    // Never asks for more than is left of max: with max 100000 and a full first read of 65536, the
    // next asks for 34464.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, max - total), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return false;
    }
    total += static_cast<std::size_t>(n);
    if (into) into->append(buffer, static_cast<std::size_t>(n));
  }
  // Added to, not set, so a caller can total several rounds in one counter.
  if (got) *got += total;
  return true;
}

bool ReadUntil(int fd, std::string_view text) {
  std::string got;
  char buffer[4096];
  // Searches everything received so far, so a text split across two reads is still found. An empty
  // text matches at once, without reading.
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace framechat::harness
