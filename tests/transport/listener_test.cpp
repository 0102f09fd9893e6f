// The registry and the listener: order, exact removal, and the life of each connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "base/fd.h"
#include "tests/support/recording_connection.h"
#include "tests/support/test_server.h"
#include "transport/connection_registry.h"
#include "transport/limits.h"

namespace framechat {
namespace {

using testsupport::RecordingConnection;
using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::TestServer;

TEST(ConnectionRegistry, RemoveTakesOutThatConnectionAndNoOtherOfTheSameAddress) {
  RecordingConnection a("127.0.0.1", 5000), b("127.0.0.1", 5001), c("127.0.0.2", 5000);
  RecordingConnection sameAsB("127.0.0.1", 5001);
  ConnectionRegistry registry;
  registry.Append(a);
  registry.Append(b);
  registry.Append(c);

  EXPECT_FALSE(registry.Remove(sameAsB));
  ASSERT_EQ(registry.Count(), 3u);

  EXPECT_TRUE(registry.Remove(b));
  ASSERT_EQ(registry.Count(), 2u);
  EXPECT_EQ(&registry.At(0), &a);
  EXPECT_EQ(&registry.At(1), &c);
  EXPECT_FALSE(registry.Remove(b));

  EXPECT_TRUE(registry.Remove(a));
  EXPECT_TRUE(registry.Remove(c));
  EXPECT_EQ(registry.Count(), 0u);
}

std::vector<uint16_t> RegistryPorts(TestServer& server) {
  MutexLock lock(server.state().StateLock);
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; i < server.state().Connections->Count(); ++i) {
    ports.push_back(server.state().Connections->At(i).PeerPort());
  }
  return ports;
}

TEST(Listener, ClosingTheMiddleOfThreeConnectionsKeepsTheOthersInOrder) {
  TestServer server;
  FrameClient first = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(1));
  FrameClient second = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(2));
  FrameClient third = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(3));
  second.Close();
  ASSERT_TRUE(server.WaitForConnections(2));
  EXPECT_EQ(RegistryPorts(server),
            (std::vector<uint16_t>{first.LocalPort(), third.LocalPort()}));
}

TEST(Listener, AClientThatLeavesWithoutAFramePushesNoNameListToTheOthers) {
  TestServer server;
  FrameClient stays = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(1));
  {
    FrameClient leaves = server.Connect();
    ASSERT_TRUE(server.WaitForConnections(2));
  }
  ASSERT_TRUE(server.WaitForConnections(1));
  // Its disconnect has been handled whole: a push would have been queued before the reply.
  stays.SendFrame({.fileName = "xintiao.txt", .from = "probe", .to = "server", .kind = "xintiao"},
                  "");
  EXPECT_EQ(Expect(stays).header.fileName, "xintiaos.txt");
}

TEST(Listener, EveryConnectionRunsConnectThenDisconnectExactlyOnce) {
  TestServer server;
  std::vector<uint16_t> ports;
  {
    std::vector<FrameClient> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(server.Connect());
      ports.push_back(clients.back().LocalPort());
    }
    ASSERT_TRUE(server.WaitForConnections(5));
    clients[1].Reset();
    clients[3].SendRaw("\r\n");  // a bad frame
    ASSERT_TRUE(server.WaitForConnections(3));
    // The rest are closed by stopping the listener.
    server.Stop();
  }
  auto log = server.view().Log();
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    std::string add = "add 127.0.0.1 " + std::to_string(port);
    std::string del = "delete 127.0.0.1 " + std::to_string(port);
    auto addAt = std::find(log.begin(), log.end(), add);
    auto delAt = std::find(log.begin(), log.end(), del);
    EXPECT_EQ(std::count(log.begin(), log.end(), add), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), del), 1);
    EXPECT_LT(addAt, delAt);
  }
}

TEST(Listener, StoppingClosesEveryClientAndEmptiesTheRegistry) {
  TestServer server;
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(server.Connect());
  ASSERT_TRUE(server.WaitForConnections(3));
  server.Stop();
  for (auto& c : clients) EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_EQ(server.state().Connections, nullptr);
}

TEST(Listener, ANewConnectionAfterSomeFailedOnesIsStillAccepted) {
  TestServer server;
  for (int i = 0; i < 20; ++i) {
    FrameClient c = server.Connect();
    c.Reset();
  }
  FrameClient c = server.Connect();
  testsupport::Barrier(c);  // answered, after the reset connections' name list pushes
}

// A connect whose SYN the listener dropped for a full backlog completes only when the client
// retries, a second later; one that was queued completes within milliseconds on loopback.
TEST(Listener, ABurstOfAThousandConnectsIsQueuedWithoutASynRetry) {
  constexpr int kConnects = 1000;
  TestServer server;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  using Clock = std::chrono::steady_clock;
  std::vector<Fd> sockets;
  std::vector<pollfd> pending;
  const auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    const int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    pending.push_back({fd.get(), POLLOUT, 0});
    sockets.push_back(std::move(fd));
  }
  int connected = 0;
  int retried = 0;
  // Bounded: five seconds cover several retries, and a connect still waiting then failed.
  while (!pending.empty() && Clock::now() - start < 5s) {
    if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
    const bool late = Clock::now() - start >= 900ms;
    std::erase_if(pending, [&](const pollfd& p) {
      if (p.revents == 0) return false;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++connected;
      if (late) ++retried;
      return true;
    });
  }
  EXPECT_EQ(connected, kConnects);
  EXPECT_EQ(retried, 0);
}

}  // namespace
}  // namespace framechat

namespace framechat {
namespace {

// A client that chats reads into a buffer of its own; once it has been quiet for a while the
// buffer is given back and its read armed again without one. Both ways it is served.
TEST(Listener, AClientQuietLongEnoughToGiveItsReadBufferBackIsStillServed) {
  TestServer server;
  FrameClient c = server.Connect();
  testsupport::Barrier(c);
  std::this_thread::sleep_for(limits::kReadBufferQuiet * 5 / 2);
  testsupport::Barrier(c);
  testsupport::Barrier(c);
}

}  // namespace
}  // namespace framechat
