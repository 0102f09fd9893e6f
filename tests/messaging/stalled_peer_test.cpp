// A send that fails towards another connection closes that one and spares the requester; the
// connections later in the registry still get their copy.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/messaging/messaging_clients.h"

namespace framechat {
namespace {

using namespace messagingtest;
using namespace std::chrono_literals;
using testsupport::Expect;

const std::string kEveryone = "所有人";

// The stalled peer's receive buffer, set so that the kernel does not grow it. It stays above
// the loopback segment size, so that the peer, once it drains, is not left to window probes.
constexpr int kStalledReceiveBuffer = 128 * 1024;

// What the kernel may buffer towards a peer that reads nothing, at most: the server's send
// buffer grows to tcp_wmem's maximum, the peer's receive buffer is twice what was set.
std::size_t BufferedAtMost() {
  std::size_t low = 0, initial = 0, most = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
  return most + 2 * kStalledReceiveBuffer;
}

const std::string kLongText(4000, 'x');
// Enough long lines that a frame of them cannot all be buffered for a stalled peer.
const std::size_t kBigLines = 2 * BufferedAtMost() / kLongText.size();

Lines BigChat(const std::string& from, const std::string& to) {
  Lines lines = {from, to};
  for (std::size_t i = 0; i < kBigLines; ++i) lines.push_back(kLongText);
  return lines;
}

// The client will not read until its connection is ended; the server's sends to it stall.
void StopReading(FrameClient& client) {
  int size = kStalledReceiveBuffer;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

TestServer::Options ShortDeadline(const std::vector<AccountRow>& accounts) {
  TestServer::Options options = WithAccounts(accounts);
  // A stalled peer costs the server this long, once.
  options.sendDeadline = 3s;
  return options;
}

// The peer ports of the registry, in order.
std::vector<uint16_t> RegistryPorts(TestServer& server) {
  MutexLock lock(server.state().StateLock);
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; i < server.state().Connections->Count(); ++i) {
    ports.push_back(server.state().Connections->At(i).PeerPort());
  }
  return ports;
}

// Waits until the registry holds exactly the clients, in order, then sees dropped closed. The
// dropped client is read only once the server is done with it, or reading would unstall it.
void ExpectDropped(TestServer& server, FrameClient& dropped,
                   const std::vector<FrameClient*>& remaining) {
  std::vector<uint16_t> expected;
  for (FrameClient* client : remaining) expected.push_back(client->LocalPort());
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (RegistryPorts(server) != expected && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(RegistryPorts(server), expected);
  EXPECT_TRUE(dropped.WaitClosed(30s));
}

// Takes n frames off each client, each on a thread of its own, so that the server never
// waits for the test to read; only the stalled peer holds it up.
class Readers {
 public:
  Readers(const std::vector<FrameClient*>& clients, std::size_t n) {
    for (FrameClient* client : clients) {
      running_.push_back(std::async(std::launch::async, [client, n] {
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < n; ++i) frames.push_back(Expect(*client, 30s));
        return frames;
      }));
    }
  }
  // The frames of each client, in the order of the clients.
  std::vector<std::vector<Frame>> Take() {
    std::vector<std::vector<Frame>> all;
    for (auto& r : running_) all.push_back(r.get());
    return all;
  }

 private:
  std::vector<std::future<std::vector<Frame>>> running_;
};

// A copy of a large chat; compared without printing megabytes on a mismatch.
void ExpectBigChat(const Frame& f, const std::string& fileName, const Lines& chat) {
  EXPECT_EQ(f.fields,
            (HeaderFields{fileName, std::to_string(f.body.size()), chat[0], chat[1], "chat"}));
  EXPECT_TRUE(f.body == EncodeExchangeFile(chat));
}

// A copy of a name list; the same header as every name list.
Lines NameListOf(const Frame& f) {
  EXPECT_EQ(f.fields, (HeaderFields{"namelist.txt", std::to_string(f.body.size()), "server",
                                    "client", "name"}));
  return f.lines();
}

// Registry order: early, stalled, requester, later.
class FailedSendToAnother : public ::testing::Test {
 protected:
  explicit FailedSendToAnother(std::vector<AccountRow> accounts = {{"sam", "ps", "", ""},
                                                                   {"rita", "pr", "", ""}})
      : server(ShortDeadline(accounts)), c(ConnectInOrder(server, 4)) {}

  FrameClient& early() { return c[0]; }
  FrameClient& stalled() { return c[1]; }
  FrameClient& requester() { return c[2]; }
  FrameClient& later() { return c[3]; }
  std::vector<FrameClient*> Others() { return {&early(), &requester(), &later()}; }

  TestServer server;
  std::vector<FrameClient> c;
};

TEST_F(FailedSendToAnother, AChatToEveryoneGoesOnToTheRestAndTheSenderStays) {
  Login(server, c, 2, "sam", "ps");
  StopReading(stalled());
  const Lines chat = BigChat("sam", kEveryone);
  Readers others({&early(), &later()}, 1);
  SendChat(requester(), chat);
  Readers own({&requester()}, 1);  // not while it sends: a client is used by one thread at once
  for (auto& frames : others.Take()) ExpectBigChat(frames[0], "chatall.txt", chat);
  ExpectBigChat(own.Take()[0][0], "chatall.txt", chat);
  ExpectDropped(server, stalled(), Others());
  for (FrameClient* client : Others()) ExpectStillServed(*client);
}

TEST_F(FailedSendToAnother, ARelayToAStalledRecipientSparesTheSender) {
  Login(server, c, 2, "sam", "ps");
  Login(server, c, 1, "rita", "pr");
  StopReading(stalled());
  const Lines chat = BigChat("sam", "rita");
  SendChat(requester(), chat);
  Readers own({&requester()}, 1);
  ExpectBigChat(own.Take()[0][0], "chatone.txt", chat);
  ExpectDropped(server, stalled(), Others());
  for (FrameClient* client : Others()) ExpectStillServed(*client);
}

// Many long names bound to the early connection make every name list large.
class FailedNameListPush : public FailedSendToAnother {
 protected:
  static std::vector<AccountRow> ManyAccounts() {
    std::vector<AccountRow> rows = {{"sam", "ps", "", ""}};
    for (std::size_t i = 0; i < kBigLines; ++i) {
      rows.push_back({std::to_string(i) + kLongText, "p", "", ""});
    }
    return rows;
  }
  FailedNameListPush() : FailedSendToAnother(ManyAccounts()) {
    const std::string port = std::to_string(early().LocalPort());
    for (std::size_t i = 1; i <= kBigLines; ++i) SetAddress(server, i, "127.0.0.1", port);
  }

  // Every client got two pushes (the trigger's, then the stalled peer's disconnect), as its
  // last two frames, all of the same list. Returns it.
  Lines ExpectTwoPushes(const std::vector<std::vector<Frame>>& frames, std::size_t lines) {
    const Lines list = NameListOf(frames[0].back());
    EXPECT_EQ(list.size(), lines);
    for (const auto& got : frames) {
      EXPECT_TRUE(NameListOf(got[got.size() - 2]) == list);
      EXPECT_TRUE(NameListOf(got[got.size() - 1]) == list);
    }
    return list;
  }

  // Read once the server is quiet: a push in progress rewrites the file.
  void ExpectListFile(const Lines& list) {
    EXPECT_TRUE(ReadExchangeFile(server.folder() / "namelist.txt") == list);
  }
};

TEST_F(FailedNameListPush, ALoginPushGoesOnToTheRestAndTheRequesterStays) {
  StopReading(stalled());
  Readers before({&early(), &later()}, 2);
  testsupport::SendRequest(requester(), "denglu.txt", {"sam", "ps"}, "denglu");
  Readers own({&requester()}, 3);
  auto frames = before.Take();
  frames.push_back(own.Take()[0]);
  EXPECT_EQ(frames.back()[0].kind(), "dengluok");
  Lines pushed = ExpectTwoPushes(frames, kBigLines + 1);
  EXPECT_EQ(pushed.front(), Entry("sam", requester()));
  ExpectDropped(server, stalled(), Others());
  for (FrameClient* client : Others()) ExpectNothingElse(*client);
  ExpectListFile(pushed);
}

TEST_F(FailedNameListPush, ADisconnectPushGoesOnToTheRest) {
  StopReading(stalled());
  Readers readers({&early(), &later()}, 2);
  requester().Close();
  Lines pushed = ExpectTwoPushes(readers.Take(), kBigLines);
  ExpectDropped(server, stalled(), {&early(), &later()});
  for (FrameClient* client : {&early(), &later()}) ExpectNothingElse(*client);
  ExpectListFile(pushed);
}

TEST(FailedSendToTheRequester, AChatToEveryoneThatTheSenderDoesNotReadEndsTheSenderThere) {
  TestServer server(ShortDeadline({{"sam", "ps", "", ""}}));
  auto c = ConnectInOrder(server, 3);  // early, the sender, later
  Login(server, c, 1, "sam", "ps");
  StopReading(c[1]);
  const Lines chat = BigChat("sam", kEveryone);
  Readers early({&c[0]}, 1);
  SendChat(c[1], chat);
  ExpectBigChat(early.Take()[0][0], "chatall.txt", chat);
  ExpectDropped(server, c[1], {&c[0], &c[2]});
  // The copies still due when the sender's own send failed are not sent.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(ExpectNameList(c[i]), Lines{});
    ExpectNothingElse(c[i]);
  }
}

TEST(KilledClient, AClientResetJustBeforeAChatToEveryoneCostsTheSenderNothing) {
  // Registry: receivers 0 to 3, the sender, receivers 4 to 7.
  struct Case {
    const char* name;
    std::size_t killed;  // index into the clients, the sender being 4
  } cases[] = {{"the first in the registry", 0},
               {"the one before the sender", 3},
               {"the one after the sender", 5},
               {"the last in the registry", 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer server(WithAccounts({{"sam", "ps", "", ""}}));
    auto c = ConnectInOrder(server, 9);
    Login(server, c, 4, "sam", "ps");
    const Lines chat = {"sam", kEveryone, "is everyone still here?"};
    c[k.killed].Reset();
    SendChat(c[4], chat);
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i == k.killed) continue;
      SCOPED_TRACE(i);
      Frame f = ExpectSkippingNameLists(c[i]);
      EXPECT_EQ(f.fields, (HeaderFields{"chatall.txt", std::to_string(f.body.size()), "sam",
                                        kEveryone, "chat"}));
      EXPECT_EQ(f.lines(), chat);
    }
    ASSERT_TRUE(server.WaitForConnections(8));
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i != k.killed) ExpectStillServed(c[i]);
    }
  }
}

}  // namespace
}  // namespace framechat
