#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fd.h"

// Raw loopback sockets, for clients that break the protocol, must not wait for it, or need
// a socket option set before they connect.
namespace framechat::harness {

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeLoopbackPort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForListening(uint16_t port, std::chrono::milliseconds timeout);

struct RawConnectOptions {
  const char* source = nullptr;  // a local address to bind first, such as "127.0.0.2"
  uint16_t sourcePort = 0;       // a local port to bind first (reused with SO_REUSEADDR)
  bool block = true;             // false: the connect is started and not waited for
  std::function<void(int)> before = nullptr;  // sets the socket's options ahead of the connect
};
// A TCP connection to 127.0.0.1:port; empty when the bind or the connect fails.
Fd RawConnect(uint16_t port, const RawConnectOptions& options = {});

// A socket option that is a plain value.
template <typename T>
void SetOption(int fd, int level, int name, const T& value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}
bool SendAll(int fd, std::string_view bytes);
// Reads up to max bytes that are there, without waiting; false once the peer has closed.
bool Drain(int fd, std::size_t max, std::size_t* got = nullptr, std::string* into = nullptr);
// Reads, waiting, until text has come; false when the connection ends first.
bool ReadUntil(int fd, std::string_view text);

}  // namespace framechat::harness
