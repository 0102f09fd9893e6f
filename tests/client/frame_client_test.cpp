// FrameClient's streaming upload against the real server, and its reading of frames that come
// in pieces, too large or while it sends, against a stand-in peer.
#include "client/frame_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "client/client_requests.h"
#include "tests/client/fake_server.h"
#include "tests/support/test_server.h"

namespace framechat::testsupport {
namespace {

using namespace std::chrono_literals;

std::string RandomBytes(std::size_t n) {
  std::mt19937 random(static_cast<unsigned>(n) + 1);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string FrameBytes(const std::string& header, const std::string& body) {
  return header + "\r\n" + body;
}

TEST(FrameClientUpload, StoresFilesOfEverySizeByteForByteAndReportsProgress) {
  TestServer server;
  TempFolder local;
  FrameClient client = server.Connect();
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8193u, (1u << 20) + 3u}) {
    SCOPED_TRACE(size);
    const std::string name = "up-" + std::to_string(size) + ".bin";
    const std::string bytes = RandomBytes(size);
    local.Write(name, bytes);
    std::vector<uint64_t> seen;
    SendUpload(client, local / name, [&](uint64_t sent, uint64_t total) {
      EXPECT_EQ(total, size);
      seen.push_back(sent);
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), size);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The server answers a connection's frames in order: once the heartbeat is answered, the
    // upload before it is stored.
    SendHeartbeat(client, {});
    EXPECT_EQ(Expect(client).header.fileName, "xintiaos.txt");
    EXPECT_TRUE(server.folder().Read(name) == bytes);
  }
}

TEST(FrameClientUpload, NameWithABarTravelsQuotedAndIsStoredUnderItsName) {
  TestServer server;
  TempFolder local;
  local.Write("a|b \"c\".txt", "content");
  FrameClient client = server.Connect();
  SendUpload(client, local / "a|b \"c\".txt");
  SendHeartbeat(client, {});
  Expect(client);
  EXPECT_EQ(server.folder().Read("a|b \"c\".txt"), "content");
}

TEST(FrameClientUpload, RefusesNamesTheServerWouldEndTheConnectionFor) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"accounts file", "/tmp/zh.txt"},
      {"notice source", "dir/xt.txt"},
      {"server temporary", ".framechat-tmp-1"},
      {"no name", "/tmp/.."},
      {"line break", "a\nb.txt"},
      {"not UTF-8", "caf\xE9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(UploadName(c.path), Error);
  }
  // The server cuts names at a backslash or colon too; the client names what will be stored.
  EXPECT_EQ(UploadName("/tmp/C:\\x\\y.txt"), "y.txt");
}

TEST(FrameClientReceive, HalfAFrameSurvivesATimeoutAndIsCompletedLater) {
  std::atomic<bool> sendRest{false};
  const std::string frame = FrameBytes("a.txt|10|server|client|chat", "0123456789");
  FakeServer peer([&](int fd) {
    FakeServer::SendAll(fd, frame.substr(0, 20));
    while (!sendRest) std::this_thread::sleep_for(1ms);
    FakeServer::SendAll(fd, frame.substr(20));
    FakeServer::WaitForClose(fd);
  });
  FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
  EXPECT_FALSE(client.Receive(50ms).has_value());
  EXPECT_FALSE(client.Receive(0ms).has_value());
  sendRest = true;
  auto got = client.Receive(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->header.fileName, "a.txt");
  EXPECT_EQ(got->body, "0123456789");
}

// Bytes that open a TLS record are refused as the server's first bytes only: the first frame's
// body may hold them at the start of a read.
TEST(FrameClientReceive, TlsBytesAtTheStartOfTheFirstBodysReadAreBody) {
  const std::string body = std::string("\x16\x03\x01", 3) + "rest";
  std::atomic<bool> sendBody{false};
  FakeServer peer([&](int fd) {
    FakeServer::SendAll(fd, "a.bin|7|server|client|file\r\n");
    while (!sendBody) std::this_thread::sleep_for(1ms);
    FakeServer::SendAll(fd, body);
    FakeServer::WaitForClose(fd);
  });
  FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
  EXPECT_FALSE(client.Receive(100ms).has_value());  // the header is in, the body is not
  sendBody = true;
  auto got = client.Receive(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, body);
}

TEST(FrameClientReceive, BodyOverTheLimitIsDroppedAndTheNextFrameStillReads) {
  const std::string big(100000, 'x');
  FakeServer peer([&](int fd) {
    FakeServer::SendAll(fd, FrameBytes("big.txt|100000|server|client|chat", big) +
                                FrameBytes("next.txt|2|server|client|name", "ok"));
    FakeServer::WaitForClose(fd);
  });
  FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
  auto dropped = client.Receive(10s, 1000);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(dropped->bodyDropped);
  EXPECT_TRUE(dropped->body.empty());
  EXPECT_EQ(dropped->header.byteCount, 100000);
  auto next = client.Receive(10s, 1000);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->bodyDropped);
  EXPECT_EQ(next->body, "ok");
}

TEST(FrameClientReceive, ManyFramesInOneSegmentComeOutOneByOne) {
  FakeServer peer([&](int fd) {
    FakeServer::SendAll(fd, FrameBytes("1.txt|1|s|c|chat", "a") +
                                FrameBytes("2.txt|0|s|c|chat", "") +
                                FrameBytes("3.txt|1|s|c|chat", "c"));
    FakeServer::WaitForClose(fd);
  });
  FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
    auto frame = client.Receive(10s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.fileName, name);
  }
}

// A header of kMaxHeaderBytes before its CR is one the server may send: the CR that follows is
// past the limit that a receiver counts it in.
TEST(FrameClientReceive, TakesEveryHeaderUpToTheLimitAndNoMore) {
  struct Case {
    const char* name;
    std::size_t headerBytes;  // before the line end
    std::string lineEnd;
    bool taken;
  };
  const Case cases[] = {
      {"limit with CR LF", 16384, "\r\n", true},
      {"limit with LF", 16384, "\n", true},
      {"one byte short with CR LF", 16383, "\r\n", true},
      {"one byte over with CR LF", 16385, "\r\n", false},
      {"one byte over with LF", 16385, "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = "chatone.txt|2|srv|";
    const std::string end = "|chat";
    const std::string to(c.headerBytes - start.size() - end.size(), 't');
    const std::string frame = start + to + end + c.lineEnd + "hi" + FrameBytes("b.txt|0|s|c|x", "");
    FakeServer peer([&](int fd) {
      // In pieces, so that the line end comes after the limit has been reached.
      FakeServer::SendAll(fd, frame.substr(0, 16384));
      FakeServer::SendAll(fd, frame.substr(16384));
      FakeServer::WaitForClose(fd);
    });
    FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
    if (!c.taken) {
      try {
        client.Receive(10s);
        ADD_FAILURE() << "a header past the limit was taken";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::kMaxLineLength);
      }
      continue;
    }
    auto got = client.Receive(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->header.to, to);
    EXPECT_EQ(got->header.kind, "chat");
    EXPECT_EQ(got->body, "hi");
    auto next = client.Receive(10s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->header.fileName, "b.txt");
  }
}

TEST(FrameClientReceive, QuotedHeaderFieldsLoseTheirQuotesAndKeepTheirBars) {
  FakeServer peer([&](int fd) {
    FakeServer::SendAll(fd, FrameBytes("chatone.txt|0|\"bob|ops\"|\"\"\"q\"\"\"|chat", "") +
                                FrameBytes("chatall.txt|0|CR kept|所有人|chat\r", ""));
    FakeServer::WaitForClose(fd);
  });
  FrameClient client = FrameClient::Connect("127.0.0.1", peer.port());
  auto quoted = client.Receive(10s);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->fields, (HeaderFields{"chatone.txt", "0", "bob|ops", "\"q\"", "chat"}));
  auto twoCrs = client.Receive(10s);
  ASSERT_TRUE(twoCrs.has_value());
  EXPECT_EQ(twoCrs->header.kind, "chat\r") << "only the CR right before the LF is dropped";
}

TEST(FrameClientConnect, ReachesAServerOnTheIpv6Loopback) {
  FakeServer peer(
      [&](int fd) {
        FakeServer::SendAll(fd, FrameBytes("a.txt|2|s|c|x", "v6"));
        FakeServer::WaitForClose(fd);
      },
      AF_INET6);
  if (peer.port() == 0) GTEST_SKIP() << "this host has no IPv6 loopback";
  FrameClient client = FrameClient::Connect("::1", peer.port());
  EXPECT_NE(client.LocalPort(), 0);
  auto got = client.Receive(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "v6");
}

// A peer that sends a lot before it reads anything would deadlock a client that only writes
// while it sends: each side would wait for the other to read.
TEST(FrameClientSend, ReadsWhatThePeerSendsWhileItWaitsToWrite) {
  const std::string chat = FrameBytes("chatall.txt|1000|a|b|chat", std::string(1000, 'm'));
  const int frames = 8000;  // 8 MB: far more than both socket buffers hold
  std::atomic<std::size_t> received{0};
  std::optional<FakeServer> peer;
  peer.emplace([&](int fd) {
    for (int i = 0; i < frames; ++i) FakeServer::SendAll(fd, chat);
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += n;
  });
  TempFolder local;
  local.Write("up.bin", RandomBytes(8 << 20));
  {
    FrameClient client = FrameClient::Connect("127.0.0.1", peer->port());
    client.SetSendStall(10s);  // fails the test instead of hanging it
    SendUpload(client, local / "up.bin");
    int got = 0;
    while (got < frames && client.Receive(10s)) ++got;
    EXPECT_EQ(got, frames);
  }
  peer.reset();  // it has read everything once the client closed
  EXPECT_GT(received.load(), std::size_t(8) << 20);
}

// The four header texts are all strings: a send that put one in another's place would still
// compile. A peer that echoes every byte lets the client's own reader show where each landed.
TEST(FrameClientSend, EachSendPutsEveryNamedFieldInItsOwnPlace) {
  FakeServer echo([](int fd) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      FakeServer::SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)));
    }
  });
  TempFolder local;
  local.Write("up.bin", "file body");
  const FrameFields fields{
      .fileName = "named.txt", .from = "sender", .to = "receiver", .kind = "chat"};
  struct Case {
    const char* name;
    std::function<void(FrameClient&)> send;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"SendFrame", [&](FrameClient& c) { c.SendFrame(fields, "frame body"); }, "frame body"},
      {"SendLines",
       [&](FrameClient& c) {
         c.SendLines(fields, {"one", "two"});
       },
       "\xEF\xBB\xBFone\r\ntwo\r\n"},
      {"SendFile", [&](FrameClient& c) { c.SendFile(fields, local / "up.bin"); }, "file body"},
  };
  FrameClient client = FrameClient::Connect("127.0.0.1", echo.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(client);
    auto got = client.Receive(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->header.fileName, "named.txt");
    EXPECT_EQ(got->header.from, "sender");
    EXPECT_EQ(got->header.to, "receiver");
    EXPECT_EQ(got->header.kind, "chat");
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(FrameClientConnect, AConnectNobodyAcceptsEndsAtItsTimeout) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  try {
    FrameClient::Connect("127.0.0.1", silent.port(), 200ms);
    ADD_FAILURE() << "connected to a listener that accepts nobody";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kSocket);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

// Alarms that arrived once the connect had begun.
std::atomic<bool> connecting{false};
std::atomic<int> alarmsWhileConnecting{0};
extern "C" void CountAlarm(int) {
  if (connecting.load()) ++alarmsWhileConnecting;
}

// Found by fuzzing: a signal that arrived while connect() waited made Connect fail with EINTR.
TEST(FrameClientConnect, ASignalDuringConnectDoesNotFailIt) {
  // A listener whose backlog is full: the next connect waits for TCP to retry its SYN.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  std::vector<FrameClient> filling;
  filling.push_back(FrameClient::Connect("127.0.0.1", port));

  struct sigaction action {}, previous{};
  action.sa_handler = CountAlarm;  // no SA_RESTART: a blocked connect or poll returns EINTR
  ::sigaction(SIGALRM, &action, &previous);
  // Alarms every 20 ms until the connect has seen a few of them; only then is there room.
  itimerval alarm{};
  alarm.it_value.tv_usec = 20000;
  alarm.it_interval.tv_usec = 20000;
  std::atomic<bool> connected{false};
  // The drain thread starts with alarms blocked, so that they go to the connecting thread.
  sigset_t alarms;
  sigemptyset(&alarms);
  sigaddset(&alarms, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarms, nullptr);
  std::thread drain([&] {
    for (int i = 0; i < 10000 && alarmsWhileConnecting < 3; ++i) usleep(1000);  // at most 10 s
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    for (int i = 0; i < 1000 && !connected; ++i) {  // at most 10 s
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd >= 0) ::close(fd);
      usleep(10000);
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &alarms, nullptr);
  connecting = true;
  ::setitimer(ITIMER_REAL, &alarm, nullptr);
  EXPECT_NO_THROW(FrameClient::Connect("127.0.0.1", port));
  connected = true;
  drain.join();
  connecting = false;
  EXPECT_GE(alarmsWhileConnecting.load(), 3);
  ::sigaction(SIGALRM, &previous, nullptr);
  ::close(listener);
}

}  // namespace
}  // namespace framechat::testsupport
