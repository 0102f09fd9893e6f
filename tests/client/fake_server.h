#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/fd.h"

namespace framechat::testsupport {

// A stand-in for a faulty server on an ephemeral loopback port: it accepts one connection and
// runs script on it, so that a test can send bytes the real server never would. The thread is
// joined when the object goes.
class FakeServer {
 public:
  // script gets the accepted socket; the connection closes when it returns. family AF_INET6
  // listens on ::1 instead of 127.0.0.1; port() is 0 when this host has no IPv6 loopback.
  explicit FakeServer(std::function<void(int fd)> script, int family = AF_INET) {
    listener_ = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;  // no thread: port() stays 0 and the test skips
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;  // a hang guard: nobody came
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer) script(peer.get());
    });
  }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }

  static void SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away; its test says what that means
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads until the client closes (or the hang guard passes).
  static void WaitForClose(int fd) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

 private:
  Fd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A loopback listener that accepts nobody, its one-place backlog already taken: a connect to
// it waits, as one to a host that does not answer does.
class SilentListener {
 public:
  SilentListener() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    filler_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&addr), len);
  }

  uint16_t port() const { return port_; }

 private:
  Fd listener_;
  Fd filler_;
  uint16_t port_ = 0;
};

}  // namespace framechat::testsupport
