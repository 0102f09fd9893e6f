// Every connection has its own outgoing queue: a client that reads slowly or not at all costs
// the others nothing, and frames keep one order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/fd.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::RegisterAndLogin;
using testsupport::SendRequest;
using testsupport::TestServer;

// The next frame that is not a name list.
Frame NextChat(FrameClient& client) {
  for (;;) {
    Frame f = Expect(client, 30s);
    if (f.header.fileName != "namelist.txt") return f;
  }
}

// A client that will not read: its receive buffer is small, so the server's queue for it
// fills quickly.
FrameClient StuckClient(TestServer& server, const std::string& name) {
  FrameClient client = server.Connect();
  RegisterAndLogin(client, name, "pw");
  int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return client;
}

bool Reported(TestServer& server, const std::string& what) {
  for (const std::string& e : server.ReportedErrors()) {
    if (e.find(what) != std::string::npos) return true;
  }
  return false;
}

bool WaitReported(TestServer& server, const std::string& what, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (Reported(server, what)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(StuckReader, OthersAreServedAndTheStuckOneIsClosedAfterTheNoProgressTimeWithAReport) {
  TestServer::Options options;
  options.outputNoProgress = testsupport::Scaled(1s);
  TestServer server(options);
  FrameClient sender = server.Connect();
  RegisterAndLogin(sender, "sender", "pw");
  FrameClient listener = server.Connect();
  RegisterAndLogin(listener, "listener", "pw");
  FrameClient stuck = StuckClient(server, "stuck");
  const std::string where = "127.0.0.1:" + std::to_string(stuck.LocalPort());

  const std::string text(32 * 1024, 'm');
  const int count = 400;  // 13 MB: far more than the stuck client's socket buffers hold
  std::thread reader([&] {
    for (int i = 0; i < count; ++i) EXPECT_EQ(NextChat(listener).lines().at(2), text);
  });
  for (int i = 0; i < count; ++i) {
    SendRequest(sender, "chat.txt", {"sender", "所有人", text}, "chat");
    EXPECT_EQ(NextChat(sender).lines().at(2), text);  // the sender's own copy
  }
  reader.join();
  // Another client is answered while the stuck one is still there.
  FrameClient other = server.Connect();
  Barrier(other);
  EXPECT_TRUE(WaitReported(server, where, testsupport::Scaled(10s))) << "no report naming " << where;
  EXPECT_TRUE(server.WaitForConnections(3, 5s));
}

TEST(StuckReader, QueuedBytesPastTheLimitCloseThatConnectionAtOnce) {
  TestServer::Options options;
  options.maxQueuedBytes = 512 * 1024;
  options.outputNoProgress = 60s;  // only the byte limit can close it in this test's time
  TestServer server(options);
  FrameClient sender = server.Connect();
  RegisterAndLogin(sender, "sender", "pw");
  FrameClient stuck = StuckClient(server, "stuck");
  const std::string where = "127.0.0.1:" + std::to_string(stuck.LocalPort());
  const std::string text(64 * 1024, 'm');
  for (int i = 0; i < 200; ++i) {  // 13 MB, far more than the socket buffers hold
    SendRequest(sender, "chat.txt", {"sender", "所有人", text}, "chat");
    NextChat(sender);
  }
  EXPECT_TRUE(WaitReported(server, where, testsupport::Scaled(10s)));
  EXPECT_TRUE(server.WaitForConnections(1, 5s));
  Barrier(sender);
}

TEST(SlowReader, AReaderThatKeepsUpHoweverSlowlyIsNeverClosed) {
  TestServer::Options options;
  options.outputNoProgress = testsupport::Scaled(1s);
  options.maxQueuedBytes = 4 * 1024 * 1024;
  TestServer server(options);
  FrameClient sender = server.Connect();
  RegisterAndLogin(sender, "sender", "pw");
  FrameClient slow = server.Connect();
  RegisterAndLogin(slow, "slow", "pw");
  // Small enough that most of what is sent waits in the server's queue, large enough that
  // TCP itself does not crawl.
  int buffer = 64 * 1024;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const std::string text(32 * 1024, 's');
  const int count = 60;  // about 2 MB, taken over three seconds or so
  for (int i = 0; i < count; ++i) {
    SendRequest(sender, "chat.txt", {"sender", "所有人", text}, "chat");
    NextChat(sender);
  }
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(NextChat(slow).lines().at(2), text) << i;
    std::this_thread::sleep_for(testsupport::Scaled(50ms));
  }
  EXPECT_TRUE(server.ReportedErrors().empty());
  Barrier(slow);
}

TEST(SlowReader, ATrickleThatTheKernelTakesCountsAsProgress) {
  // The kernel lets a writer in again only once much of its buffer is free, so a trickle
  // reader makes no write of the server's succeed for many seconds; it is still reading.
  TestServer::Options options;
  options.outputNoProgress = testsupport::Scaled(1s);
  TestServer server(options);
  FrameClient sender = server.Connect();
  RegisterAndLogin(sender, "sender", "pw");
  // A small receive buffer from the start, so that the reader holds almost nothing of its own
  // and every byte it takes is one the server's kernel gives up.
  Fd trickle = testsupport::ConnectRaw(server.port(), 8192);
  ASSERT_TRUE(trickle.valid());
  ASSERT_TRUE(server.WaitForConnections(2));
  const std::string text(32 * 1024, 't');
  for (int i = 0; i < 64; ++i) {  // 2 MB: the kernel's buffers and then the queue fill up
    SendRequest(sender, "chat.txt", {"sender", "所有人", text}, "chat");
    NextChat(sender);
  }
  // About 16 KB a second for four seconds, four times the no-progress time.
  char buffer[4096];
  for (int i = 0; i < 16; ++i) {
    ASSERT_GT(::recv(trickle.get(), buffer, sizeof buffer, 0), 0) << "closed after " << i;
    std::this_thread::sleep_for(testsupport::Scaled(250ms));
  }
  for (const std::string& e : server.ReportedErrors()) ADD_FAILURE() << e;
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST(Order, EveryReceiverSeesEveryChatOnceAndInTheSameInterleaving) {
  TestServer server;
  constexpr int kSenders = 4, kListeners = 3, kEach = 50;
  std::vector<FrameClient> clients;
  for (int i = 0; i < kSenders + kListeners; ++i) {
    clients.push_back(server.Connect());
    RegisterAndLogin(clients.back(), "c" + std::to_string(i), "pw");
  }
  // Every client drains the name lists of the logins after its own.
  for (auto& c : clients) Barrier(c);

  std::vector<std::vector<std::string>> seen(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kSenders * kEach; ++n) {
        Frame f = NextChat(clients[i]);
        seen[i].push_back(f.header.from + "#" + f.lines().at(2));
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < kEach; ++n) {
        clients[static_cast<std::size_t>(s)].SendLines(
            {.fileName = "chat.txt", .from = "c", .to = "server", .kind = "chat"},
            {"c" + std::to_string(s), "所有人", std::to_string(n)});
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : threads) t.join();
  std::map<std::string, int> counts;
  for (const std::string& entry : seen[0]) ++counts[entry];
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kSenders * kEach));
  for (const auto& [entry, n] : counts) EXPECT_EQ(n, 1) << entry;
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]) << "client " << i;
  // Each sender's own chats keep the order they were sent in.
  std::map<std::string, int> last;
  for (const std::string& entry : seen[0]) {
    const std::string from = entry.substr(0, entry.find('#'));
    const int n = std::stoi(entry.substr(entry.find('#') + 1));
    EXPECT_EQ(n, last.count(from) ? last[from] + 1 : 0) << entry;
    last[from] = n;
  }
}

TEST(Order, RepliesComeInTheOrderOfTheRequestsAndTheEchoBeforeTheRelay) {
  TestServer server;
  FrameClient a = server.Connect();
  RegisterAndLogin(a, "ann", "pw");
  // Many requests in flight at once, of several kinds.
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0: SendRequest(a, "xintiao.txt", {n}, "xintiao"); break;
      case 1: SendRequest(a, "chat.txt", {"ann", "ann", n}, "chat"); break;
      case 2: SendRequest(a, "chat.txt", {"ann", "ann", n}, "chat"); break;
    }
  }
  for (int i = 0; i < 300; ++i) {
    Frame f = Expect(a);
    const Lines lines = f.lines();
    if (i % 3 == 0) {
      ASSERT_EQ(f.header.fileName, "xintiaos.txt");
      EXPECT_EQ(lines.at(0), std::to_string(i));
    } else {
      ASSERT_EQ(f.header.fileName, "chatsame.txt");
      EXPECT_EQ(lines.at(2), std::to_string(i));
    }
  }
  // One-to-one: the sender's echo is queued before the relay goes out.
  FrameClient b = server.Connect();
  RegisterAndLogin(b, "bob", "pw");
  Expect(a);  // bob's login push
  SendRequest(a, "chat.txt", {"ann", "bob", "hi"}, "chat");
  Frame echo = Expect(a);
  EXPECT_EQ(echo.header.fileName, "chatone.txt");
  Frame relay = Expect(b);
  EXPECT_EQ(relay.header.fileName, "chatone.txt");
  EXPECT_EQ(relay.body, echo.body);
}

TEST(NameLists, AfterABurstOfLoginsEveryoneEndsWithTheFinalListAndNoneGoesBackwards) {
  TestServer server;
  constexpr int kClients = 30;
  std::vector<FrameClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(server.Connect());
    SendRequest(clients.back(), "zhuce.txt", {"u" + std::to_string(i), "pw"}, "zhuce");
    ASSERT_EQ(Expect(clients.back()).kind(), "zhuceok");
  }
  // Registration binds too; a connection is listed from its registration on. Logging every
  // client in again at once makes a burst of pushes.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::size_t>> sizes(kClients);
  std::vector<Lines> lastList(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      FrameClient& c = clients[static_cast<std::size_t>(i)];
      SendRequest(c, "denglu.txt", {"u" + std::to_string(i), "pw"}, "denglu");
      // Lists until the connection is quiet for a while.
      while (auto f = c.Receive(1500ms)) {
        if (f->header.fileName != "namelist.txt") continue;
        lastList[static_cast<std::size_t>(i)] = f->lines();
        sizes[static_cast<std::size_t>(i)].push_back(f->lines().size());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lastList[static_cast<std::size_t>(i)].size(), static_cast<std::size_t>(kClients));
    const auto& s = sizes[static_cast<std::size_t>(i)];
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "a stale list came after a newer one";
  }
}

}  // namespace
}  // namespace framechat
