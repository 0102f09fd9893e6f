// The heartbeat reply and the operator's notice.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include "messaging/notice.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::NothingArrives;
using testsupport::SendRequest;
using testsupport::TestServer;

const std::string kBom = "\xEF\xBB\xBF";

// Bytes read from fd until there are count of them or the peer stops sending; the wait only
// guards against a hang.
std::string ReadBytes(const Fd& fd, std::size_t count) {
  std::string bytes;
  char buffer[256];
  while (bytes.size() < count) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

TEST(Heartbeat, AnEmptyHeartbeatGetsTheExact68ByteFrame) {
  TestServer server;
  Fd raw = testsupport::ConnectRaw(server.port());
  ASSERT_TRUE(raw.valid());
  const std::string request = "xintiao.txt|0|anyone|server|xintiao\r\n";
  ASSERT_EQ(::send(raw.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The reply exactly as it came off the socket, header line and all.
  const std::string wire = ReadBytes(raw, 68);
  EXPECT_EQ(wire, "xintiaos.txt|32|server|client|name\r\n" + kBom + "与服务器连接成功！\r\n");
  EXPECT_EQ(wire.size(), 68u);
}

TEST(Heartbeat, LinesComeBackInOrderFollowedByTheConfirmation) {
  TestServer server;
  FrameClient client = server.Connect();  // never logged in
  for (const char* fileName : {"xintiao.txt", "beat.txt"}) {
    SCOPED_TRACE(fileName);
    client.SendFrame({.fileName = fileName, .from = "a", .to = "b", .kind = "xintiao"},
                     "one\nTwo  \r\n\r\nthree");
    Frame reply = Expect(client);
    EXPECT_EQ(reply.kind(), "name");
    EXPECT_EQ(reply.header.fileName, "xintiaos.txt");
    EXPECT_EQ(reply.lines(), (Lines{"one", "Two  ", "", "three", "与服务器连接成功！"}));
    // Neither the request nor the reply touches the disk.
    EXPECT_FALSE(server.folder().Exists(fileName));
    EXPECT_FALSE(server.folder().Exists("xintiaos.txt"));
  }
}

TEST(Heartbeat, AHeartbeatWhoseFileIsNotUtf8EndsTheConnection) {
  TestServer server;
  FrameClient client = server.Connect();
  client.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"},
                   "\xff\xfe");
  EXPECT_TRUE(client.WaitClosed(5s));
}

class NoticeTick : public ::testing::Test {
 protected:
  std::vector<FrameClient> ConnectClients(int n) {
    std::vector<FrameClient> clients;
    // One at a time, so that the registry holds them in this order.
    for (int i = 0; i < n; ++i) {
      clients.push_back(server.Connect());
      EXPECT_TRUE(server.WaitForConnections(static_cast<std::size_t>(i + 1)));
    }
    return clients;
  }
  TestServer server;
};

TEST_F(NoticeTick, EveryConnectionGetsTheNoticeAsXiaoxi) {
  server.folder().Write("xt.txt", "Maintenance at noon\nBe kind");
  auto clients = ConnectClients(3);
  BroadcastNotice(server.state());
  for (auto& c : clients) {
    Frame f = Expect(c);
    EXPECT_EQ(f.header.fileName, "xiaoxi.txt");
    EXPECT_EQ(f.fields, (HeaderFields{"xiaoxi.txt", "33", "server", "client", "xiaoxi"}));
    EXPECT_EQ(f.lines(), (Lines{"Maintenance at noon", "Be kind"}));
  }
}

TEST_F(NoticeTick, EachTickReadsTheNoticeFileOnceAndEveryoneGetsTheSameFrame) {
  server.folder().Write("xt.txt", "first");
  auto clients = ConnectClients(2);
  EXPECT_EQ(BroadcastNotice(server.state()), 2u);
  server.folder().Write("xt.txt", "second");
  EXPECT_EQ(BroadcastNotice(server.state()), 2u);
  for (auto& c : clients) {
    EXPECT_EQ(Expect(c).lines(), Lines{"first"});
    EXPECT_EQ(Expect(c).lines(), Lines{"second"});
  }
  // The notice is sent from memory; only the operator's own file is in the folder.
  EXPECT_FALSE(server.folder().Exists("xiaoxi.txt"));
}

TEST_F(NoticeTick, WithNoConnectionNothingIsReadSoAMissingFileIsNoError) {
  EXPECT_NO_THROW(BroadcastNotice(server.state()));
  EXPECT_FALSE(server.folder().Exists("xiaoxi.txt"));
}

TEST_F(NoticeTick, AMissingNoticeFileFailsTheTickAndNothingIsSent) {
  auto clients = ConnectClients(2);
  try {
    BroadcastNotice(server.state());
    ADD_FAILURE() << "the tick should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kFileOpen);
    EXPECT_NE(std::string(e.what()).find((server.folder() / "xt.txt").string()),
              std::string::npos);
  }
  for (auto& c : clients) EXPECT_TRUE(NothingArrives(c));
  // The lock was released: the server still answers.
  clients[0].SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"}, "");
  EXPECT_EQ(Expect(clients[0]).header.fileName, "xintiaos.txt");
}

TEST_F(NoticeTick, ADeadClientIsSkippedAndTheOthersStillGetTheNotice) {
  server.folder().Write("xt.txt", "hello");
  auto clients = ConnectClients(3);
  // Make the first one dead from the server's point of view: its socket reset.
  clients[0].Reset();
  // Give the server no chance to notice before the tick: the send itself must fail or pass.
  EXPECT_NO_THROW(BroadcastNotice(server.state()));
  EXPECT_NO_THROW(BroadcastNotice(server.state()));
  for (int i = 1; i < 3; ++i) {
    Frame f = Expect(clients[i]);
    if (f.kind() == "name") f = Expect(clients[i]);  // the dead one's disconnect push
    EXPECT_EQ(f.kind(), "xiaoxi");
  }
}

// The tick only queues: a client that reads nothing does not hold it, and is not closed
// before its no-progress time.
TEST(NoticeTickStalled, ATickReturnsWhileAClientReadsNothingAndTheOthersGetTheNotice) {
  TestServer::Options options;
  options.outputNoProgress = 60s;
  TestServer server(options);
  // Larger than the kernel buffers towards the stuck client, under its queue's limit.
  const std::string notice(8 * 1024 * 1024, 'n');
  server.folder().Write("xt.txt", notice);
  FrameClient stuck = server.Connect();
  int small = 64 * 1024;  // so that the kernel does not take the whole notice for it
  ASSERT_EQ(::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(server.WaitForConnections(1));
  FrameClient reader = server.Connect();
  ASSERT_TRUE(server.WaitForConnections(2));
  EXPECT_EQ(BroadcastNotice(server.state()), 2u);
  // Had the tick waited for the stuck client, it would only have returned once that one was
  // closed after a minute.
  EXPECT_EQ(server.ConnectionCount(), 2u);
  Frame f = Expect(reader);
  EXPECT_EQ(f.kind(), "xiaoxi");
  EXPECT_TRUE(f.body == EncodeExchangeFile({notice}));
  reader.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"}, "");
  EXPECT_EQ(Expect(reader).header.fileName, "xintiaos.txt");
  EXPECT_TRUE(server.ReportedErrors().empty());
}

}  // namespace
}  // namespace framechat
