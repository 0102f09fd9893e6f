// A client that stops reading costs the others nothing: every other connection, the
// requester included, gets its frames as usual, and the stalled one is closed once it has taken
// nothing for a while, with a report to the operator.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "tests/messaging/messaging_clients.h"
#include "transport/output_queue.h"

namespace framechat {
namespace {

using namespace messagingtest;
using namespace std::chrono_literals;
using testsupport::Expect;

const std::string kEveryone = "所有人";

// The stalled peer's receive buffer, set so that the kernel does not grow it.
constexpr int kStalledReceiveBuffer = 128 * 1024;

// What the kernel may buffer towards a peer that reads nothing, at most: the server's send
// buffer grows to tcp_wmem's maximum, the peer's receive buffer is twice what was set.
std::size_t BufferedAtMost() {
  std::size_t low = 0, initial = 0, most = 4 << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
  return most + 2 * kStalledReceiveBuffer;
}

// A chat just under the largest request, and enough of them that the kernel cannot hold all
// their copies for a peer that reads nothing.
const std::string kLine(1000, 'x');
constexpr std::size_t kChatLines = 1000;
const std::size_t kChats = BufferedAtMost() / (kChatLines * kLine.size()) + 2;

Lines BigChat(const std::string& from, const std::string& to) {
  Lines lines = {from, to};
  for (std::size_t i = 0; i < kChatLines; ++i) lines.push_back(kLine);
  return lines;
}

// Long names, enough that one name list cannot all be buffered for a stalled peer.
const std::string kLongText(4000, 'x');
const std::size_t kBigLines = 2 * BufferedAtMost() / kLongText.size();

// The client will not read until its connection is ended; the server's output to it stalls.
void StopReading(FrameClient& client) {
  int size = kStalledReceiveBuffer;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

TestServer::Options ShortNoProgress(const std::vector<AccountRow>& accounts) {
  TestServer::Options options = WithAccounts(accounts);
  // How long a stalled peer may keep bytes waiting.
  options.outputNoProgress = testsupport::Scaled(1s);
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

bool ReportedAsStalled(TestServer& server, const FrameClient& client) {
  const std::string prefix =
      "Closed 127.0.0.1:" + std::to_string(client.LocalPort()) + ", which did not read";
  const auto errors = server.ReportedErrors();
  return std::any_of(errors.begin(), errors.end(),
                     [&](const std::string& e) { return e.starts_with(prefix); });
}

// Waits until the registry holds exactly the clients, in order, and the server has reported
// dropped, then sees dropped closed. The dropped client is read only once the server is done
// with it, or reading would unstall it.
void ExpectDropped(TestServer& server, FrameClient& dropped,
                   const std::vector<FrameClient*>& remaining) {
  std::vector<uint16_t> expected;
  for (FrameClient* client : remaining) expected.push_back(client->LocalPort());
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while ((RegistryPorts(server) != expected || !ReportedAsStalled(server, dropped)) &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(RegistryPorts(server), expected);
  EXPECT_TRUE(ReportedAsStalled(server, dropped));
  EXPECT_TRUE(dropped.WaitClosed(30s));
}

// Takes frames off each client, each on a thread of its own, so that the server never waits
// for the test to read; only the stalled peer holds anything up. Reads n frames (with
// chatsOnly, n frames besides name lists), or with untilNameList every frame up to and
// including the first name list.
class Readers {
 public:
  Readers(const std::vector<FrameClient*>& clients, std::size_t n, bool untilNameList = false,
          bool chatsOnly = false) {
    for (FrameClient* client : clients) {
      running_.push_back(std::async(std::launch::async, [client, n, untilNameList, chatsOnly] {
        std::vector<Frame> frames;
        while (untilNameList || frames.size() < n) {
          Frame f = Expect(*client, 30s);
          const bool nameList = f.header.fileName == "namelist.txt";
          // Counting chats, the push of the stalled peer's disconnect may come between them
          // (on a slow machine the peer is dropped before the last chat is read).
          if (nameList && chatsOnly) continue;
          frames.push_back(std::move(f));
          if (frames.back().fields.empty()) break;  // nothing came
          if (untilNameList && nameList) break;
        }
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

// Sends the chats, taking each echo before the next chat goes: a sender that reads nothing
// while it sends would be a stalled peer itself on a slow machine.
void SendChatsTakingEchoes(FrameClient& client, const Lines& chat, const std::string& fileName) {
  for (std::size_t i = 0; i < kChats; ++i) {
    SendChat(client, chat);
    Frame f = Expect(client, 30s);
    while (f.header.fileName == "namelist.txt") f = Expect(client, 30s);
    ExpectBigChat(f, fileName, chat);
  }
}

// A copy of a name list; the same header as every name list.
Lines NameListOf(const Frame& f) {
  EXPECT_EQ(f.fields, (HeaderFields{"namelist.txt", std::to_string(f.body.size()), "server",
                                    "client", "name"}));
  return f.lines();
}

// Registry order: early, stalled, requester, later.
class StalledPeer : public ::testing::Test {
 protected:
  explicit StalledPeer(std::vector<AccountRow> accounts = {{"sam", "ps", "", ""},
                                                           {"rita", "pr", "", ""}})
      : server(ShortNoProgress(accounts)), c(ConnectInOrder(server, 4)) {}

  FrameClient& early() { return c[0]; }
  FrameClient& stalled() { return c[1]; }
  FrameClient& requester() { return c[2]; }
  FrameClient& later() { return c[3]; }
  std::vector<FrameClient*> Others() { return {&early(), &requester(), &later()}; }

  TestServer server;
  std::vector<FrameClient> c;
};

TEST_F(StalledPeer, ChatsToEveryoneReachTheRestAndTheSenderStays) {
  Login(server, c, 2, "sam", "ps");
  StopReading(stalled());
  const Lines chat = BigChat("sam", kEveryone);
  Readers others({&early(), &later()}, kChats, false, /*chatsOnly=*/true);
  SendChatsTakingEchoes(requester(), chat, "chatall.txt");
  for (auto& frames : others.Take()) {
    for (const Frame& f : frames) ExpectBigChat(f, "chatall.txt", chat);
  }
  ExpectDropped(server, stalled(), Others());
  for (FrameClient* client : Others()) ExpectStillServed(*client);
}

TEST_F(StalledPeer, RelaysToAStalledRecipientSpareTheSender) {
  Login(server, c, 2, "sam", "ps");
  Login(server, c, 1, "rita", "pr");
  StopReading(stalled());
  const Lines chat = BigChat("sam", "rita");
  SendChatsTakingEchoes(requester(), chat, "chatone.txt");
  ExpectDropped(server, stalled(), Others());
  for (FrameClient* client : Others()) ExpectStillServed(*client);
}

// Many long names bound to the early connection make every name list large.
class StalledNameListPush : public StalledPeer {
 protected:
  static std::vector<AccountRow> ManyAccounts() {
    std::vector<AccountRow> rows = {{"sam", "ps", "", ""}};
    for (std::size_t i = 0; i < kBigLines; ++i) {
      rows.push_back({std::to_string(i) + kLongText, "p", "", ""});
    }
    return rows;
  }
  StalledNameListPush() : StalledPeer(ManyAccounts()) {
    for (std::size_t i = 1; i <= kBigLines; ++i) BindTo(server, i, early());
  }

  // Takes every client's name lists on a thread of its own until the client has been quiet
  // for a while, so that no one but the stalled peer stops reading.
  using Pushes = std::future<std::vector<Lines>>;
  static Pushes ReadPushes(FrameClient& client) {
    return std::async(std::launch::async, [&client] {
      std::vector<Lines> lists;
      while (auto f = client.Receive(testsupport::Scaled(2s))) {
        if (f->header.fileName == "namelist.txt") lists.push_back(NameListOf(*f));
      }
      return lists;
    });
  }

  // Every client got the trigger's push and the one of the stalled peer's disconnect, both of
  // the same list; or one of them, when the first had not gone out before the second replaced
  // it. Returns the list.
  static Lines ExpectPushes(Pushes& pushes, std::size_t lines) {
    const std::vector<Lines> lists = pushes.get();
    EXPECT_GE(lists.size(), 1u);
    EXPECT_LE(lists.size(), 2u);
    if (lists.empty()) return {};
    for (const Lines& list : lists) EXPECT_TRUE(list == lists.back());
    EXPECT_EQ(lists.back().size(), lines);
    return lists.back();
  }
};

TEST_F(StalledNameListPush, ALoginPushReachesTheRestAndTheRequesterStays) {
  StopReading(stalled());
  testsupport::SendRequest(requester(), "denglu.txt", {"sam", "ps"}, "denglu");
  EXPECT_EQ(Expect(requester(), 30s).kind(), "dengluok");
  std::vector<Pushes> pushes;
  for (FrameClient* client : Others()) pushes.push_back(ReadPushes(*client));
  ExpectDropped(server, stalled(), Others());
  Lines pushed;
  for (Pushes& p : pushes) pushed = ExpectPushes(p, kBigLines + 1);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.front(), Entry("sam", requester()));
  for (FrameClient* client : Others()) ExpectNothingElse(*client);
  EXPECT_FALSE(server.folder().Exists("namelist.txt"));
}

TEST_F(StalledNameListPush, ADisconnectPushReachesTheRest) {
  BindTo(server, 0, requester());  // a disconnect that unbinds nobody pushes nothing
  StopReading(stalled());
  std::vector<Pushes> pushes;
  for (FrameClient* client : {&early(), &later()}) pushes.push_back(ReadPushes(*client));
  requester().Close();
  ExpectDropped(server, stalled(), {&early(), &later()});
  for (Pushes& p : pushes) ExpectPushes(p, kBigLines);
  for (FrameClient* client : {&early(), &later()}) ExpectNothingElse(*client);
  EXPECT_FALSE(server.folder().Exists("namelist.txt"));
}

// The sender reads none of its echoes: the chats the server took from it reach everyone else,
// the same number each, and the sender alone is closed.
TEST(StalledSender, ASenderThatReadsNoneOfItsEchoesIsClosedAndTheOthersGetTheChats) {
  TestServer server(ShortNoProgress({{"sam", "ps", "", ""}}));
  auto c = ConnectInOrder(server, 3);  // early, the sender, later
  Login(server, c, 1, "sam", "ps");
  StopReading(c[1]);
  const Lines chat = BigChat("sam", kEveryone);
  Readers others({&c[0], &c[2]}, 0, /*untilNameList=*/true);
  // Raw sends: the client's own sending would read the echoes meanwhile.
  const std::string request =
      EncodeFrame({.fileName = "chat.txt", .from = "c", .to = "server", .kind = "chat"},
                  EncodeExchangeFile(chat))
          ->bytes;
  auto sending = std::async(std::launch::async, [fd = c[1].fd(), &request] {
    for (std::size_t i = 0; i < kChats; ++i) {
      for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server has closed it
        sent += static_cast<std::size_t>(n);
      }
    }
  });
  ExpectDropped(server, c[1], {&c[0], &c[2]});
  sending.get();
  auto frames = others.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_GE(frames[0].size(), 2u);  // at least one chat, then the disconnect push
  EXPECT_EQ(frames[0].size(), frames[1].size());
  for (const auto& got : frames) {
    for (std::size_t i = 0; i + 1 < got.size(); ++i) ExpectBigChat(got[i], "chatall.txt", chat);
    EXPECT_EQ(NameListOf(got.back()), Lines{});
  }
  for (std::size_t i : {0u, 2u}) ExpectNothingElse(c[i]);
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
