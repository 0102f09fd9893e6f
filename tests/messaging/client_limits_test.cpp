// No client can exhaust the server: a frame must keep moving, all clients share one memory
// budget, a sender is slowed to its flood rate, and one address holds a bounded number of
// connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "harness/loopback.h"
#include "tests/messaging/messaging_clients.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using messagingtest::ExpectChat;
using messagingtest::ExpectSkippingNameLists;
using messagingtest::ExpectStillServed;
using messagingtest::SendChat;
using testsupport::Barrier;
using testsupport::Scaled;
using testsupport::TestServer;

uint64_t Closes(TestServer& server, CloseReason reason) {
  return server.state().counters.closes[static_cast<int>(reason)].load();
}

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(10s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The header of a heartbeat request of n body bytes.
std::string HeartbeatHeader(std::size_t n) {
  return "x.txt|" + std::to_string(n) + "|a|b|xintiao\r\n";
}

TEST(SlowFrame, ATrickledFrameIsClosedOnceBelowTheLeastRateWhileOneThatKeepsMovingIsServed) {
  TestServer::Options options;
  options.configure = [](ServerConfig& c) {
    c.minFrameRate = 20000;
    c.minFrameRateGrace = Scaled(300ms);
  };
  TestServer server(options);
  const std::size_t body = 100000;

  // Ten pieces, far quicker than the least rate however slow the build.
  FrameClient moving = server.Connect();
  moving.SendRaw(HeartbeatHeader(body));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(Scaled(60ms));
    moving.SendRaw(std::string(body / 10, 'm'));
  }
  Barrier(moving);

  // A byte at a time: never silent for long, but far below the rate.
  FrameClient trickle = server.Connect();
  trickle.SendRaw(HeartbeatHeader(body));
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    trickle.SendRaw("t");
    closed = trickle.WaitClosed(10ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitFor([&] { return Closes(server, CloseReason::kSlowFrame) == 1; }));
  ExpectStillServed(moving);
}

TEST(ClientMemoryBudget, PastTheBudgetTheConnectionHoldingTheMostIsClosedAndTheOthersGoOn) {
  TestServer::Options options;
  options.configure = [](ServerConfig& c) { c.maxClientMemory = 1536 * 1024; };
  TestServer server(options);
  FrameClient idle = server.Connect();
  FrameClient smaller = server.Connect();
  FrameClient larger = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(3));
  auto& budget = server.core().clientMemory();

  // A request body in progress holds its announced size: each alone fits, both do not.
  smaller.SendRaw(HeartbeatHeader(600000) + "abc");
  ASSERT_TRUE(WaitFor([&] { return budget.total() >= 600000; }));
  larger.SendRaw(HeartbeatHeader(1000000) + "abc");
  EXPECT_TRUE(larger.WaitClosed(Scaled(10s)));
  EXPECT_TRUE(WaitFor([&] { return Closes(server, CloseReason::kMemoryBudget) == 1; }));
  EXPECT_LE(budget.peak(), 1536u * 1024 + 1000000 + 64 * 1024);

  smaller.SendRaw(std::string(600000 - 3, 's'));
  ExpectStillServed(smaller);
  ExpectStillServed(idle);
  EXPECT_TRUE(WaitFor([&] { return budget.total() < 600000; }));
}

TEST(FloodControl, ASenderOverItsRateIsReadMoreSlowlyAndEveryChatStillArrives) {
  TestServer::Options options;
  options.configure = [](ServerConfig& c) {
    c.floodRate = 40000;
    c.floodBurst = 40000;
  };
  TestServer server(options);
  FrameClient sam = server.Connect();
  testsupport::RegisterAndLogin(sam, "sam", "ps");
  FrameClient rita = server.Connect();
  testsupport::RegisterAndLogin(rita, "rita", "pr");
  // Each chat delivers twice its size (the echo and the relay): six of them are three burst's
  // worth, so the last cannot be read before the debt of the first five is paid.
  const Lines chat = {"sam", "rita", std::string(10000, 'x')};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) SendChat(sam, chat);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(messagingtest::ExpectChat(rita, "chatone.txt", "sam", "rita"), chat) << i;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  for (int i = 0; i < 6; ++i) {
    Frame echo = ExpectSkippingNameLists(sam);
    EXPECT_EQ(echo.kind(), "chat");
  }
  ExpectStillServed(sam);
  EXPECT_EQ(Closes(server, CloseReason::kError), 0u);
}

// True once the server answers a heartbeat on fd.
bool Answers(const Fd& fd) {
  const std::string heartbeat = HeartbeatHeader(0);
  if (::send(fd.get(), heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL) < 0) return false;
  timeval timeout{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  return ::recv(fd.get(), &byte, 1, 0) == 1;
}

TEST(PerAddress, ConnectionsPastTheCapAreClosedAtOnceWhileAnotherAddressIsServed) {
  TestServer::Options options;
  options.configure = [](ServerConfig& c) { c.maxPerAddress = 2; };
  TestServer server(options);
  auto first = std::make_unique<FrameClient>(server.Connect());
  FrameClient second = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(2));
  FrameClient third = server.Connect();
  EXPECT_TRUE(third.WaitClosed(Scaled(5s)));
  EXPECT_EQ(server.state().counters.refusals[static_cast<int>(Refusal::kPerAddress)].load(), 1u);

  // From another address on loopback.
  const Fd other = harness::RawConnect(server.port(), {.source = "127.0.0.2"});
  ASSERT_TRUE(other.valid());
  EXPECT_TRUE(Answers(other));

  // A place that comes free is taken again.
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return server.ConnectionCount() == 2; }));
  FrameClient fourth = server.Connect();
  Barrier(fourth);
  Barrier(second);
}

}  // namespace
}  // namespace framechat
