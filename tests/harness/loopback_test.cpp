/*
 * Checks the loopback helpers against a real listening socket: waiting for a port to listen, and
 * connecting from a chosen source address and port. Connections queue in the listener's backlog
 * until AcceptedPeer takes one, so each successful connection, the probe's included, needs its own
 * accept to keep the peers in step.
 */
#include "harness/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace framechat::harness {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  Listener() {
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads that port back
    // into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  // The peer of the next connection, as "address:port".
  std::string AcceptedPeer() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const Fd accepted(::accept(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  }
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
};

TEST(Loopback, FindsListenersAndConnectsFromTheSourceAsked) {
  EXPECT_FALSE(WaitForListening(FreeLoopbackPort(), 100ms));
  Listener listener;
  EXPECT_TRUE(WaitForListening(listener.port, 1s));
  listener.AcceptedPeer();  // the probe's

  const uint16_t sourcePort = FreeLoopbackPort();
  struct Case {
    const char* source;
    uint16_t sourcePort;
    std::string peer;  // empty: any port from 127.0.0.1
  };
  const Case cases[] = {
      {nullptr, 0, ""},
      {"127.0.0.2", 0, "127.0.0.2:"},
      {nullptr, sourcePort, "127.0.0.1:" + std::to_string(sourcePort)},
  };
  for (const Case& c : cases) {
    const Fd fd = RawConnect(listener.port, {.source = c.source, .sourcePort = c.sourcePort});
    ASSERT_TRUE(fd);
    const std::string peer = listener.AcceptedPeer();
    EXPECT_TRUE(peer.starts_with(c.peer.empty() ? "127.0.0.1:" : c.peer)) << peer;
  }
  // A failed connection gives an empty Fd, whether nothing listens or the source cannot be parsed.
  EXPECT_FALSE(RawConnect(FreeLoopbackPort()));
  EXPECT_FALSE(RawConnect(listener.port, {.source = "not an address"}));
}

}  // namespace
}  // namespace framechat::harness
