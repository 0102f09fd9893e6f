// An account belongs to the live connection that logged in, never to an address and port.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/fd.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::NothingArrives;
using testsupport::RegisterAndLogin;
using testsupport::SendRequest;
using testsupport::TestServer;

// A client on a source port of its choosing, as an attacker reusing a port would be.
class PortClient {
 public:
  PortClient(uint16_t serverPort, uint16_t localPort)
      : fd_(testsupport::ConnectRaw(serverPort, 0, localPort)) {}
  bool connected() const { return fd_.valid(); }

  void Send(const std::string& fileName, const Lines& lines, const std::string& kind) {
    std::string body = EncodeExchangeFile(lines);
    std::string frame =
        BuildFrame({.fileName = fileName, .from = "c", .to = "server", .kind = kind}, body);
    ASSERT_EQ(::send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }

  // Everything that arrives within the time.
  std::string ReadFor(std::chrono::milliseconds within) {
    std::string all;
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  Fd fd_;
};

// The port the system gave user1 may be handed to another process's connection in the moment
// it is free; then the attempt is made again with a new server and a new port.
TEST(Binding, ANewcomerOnTheSamePortIsNotTheUserWhoLeftIt) {
  std::unique_ptr<TestServer> server;
  std::optional<FrameClient> friendClientHolder;
  std::unique_ptr<PortClient> attackerHolder;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !attackerHolder; ++attempt) {
    server = std::make_unique<TestServer>();
    FrameClient user = server->Connect();
    port = user.LocalPort();
    RegisterAndLogin(user, "user1", "pw");
    friendClientHolder.emplace(server->Connect());
    RegisterAndLogin(*friendClientHolder, "friend", "pw2");
    Expect(user);  // the friend's login push
    user.Reset();  // no TIME_WAIT: the port is free at once
    ASSERT_TRUE(server->WaitForConnections(1));
    Expect(*friendClientHolder);  // the push of user1's disconnect
    auto attacker = std::make_unique<PortClient>(server->port(), port);
    if (attacker->connected()) attackerHolder = std::move(attacker);
  }
  if (!attackerHolder) {
    // The system would not let this process connect from that port again (it went to another
    // connection, or is held): the newcomer cannot be made here.
    GTEST_SKIP() << "could not reuse port " << port << " in 5 attempts";
  }
  PortClient& attacker = *attackerHolder;
  FrameClient& friendClient = *friendClientHolder;
  ASSERT_TRUE(server->WaitForConnections(2));
  attacker.Send("name.txt", {}, "name");
  std::string seen = attacker.ReadFor(500ms);
  EXPECT_NE(seen.find("friend|"), std::string::npos);
  EXPECT_EQ(seen.find("user1"), std::string::npos) << "the newcomer is listed as user1";

  // It cannot chat as user1, and gets nothing meant for user1.
  attacker.Send("chat.txt", {"user1", "所有人", "spoofed"}, "chat");
  SendRequest(friendClient, "chat.txt", {"friend", "user1", "for user1 only"}, "chat");
  Frame echo = Expect(friendClient);
  EXPECT_EQ(echo.lines(), (Lines{"friend", "user1", "for user1 only"}));
  EXPECT_TRUE(NothingArrives(friendClient, 300ms)) << "the spoofed chat was relayed";
  EXPECT_EQ(attacker.ReadFor(300ms).find("for user1 only"), std::string::npos);

  // user1's own next login works as before.
  FrameClient back = server->Connect();
  SendRequest(back, "denglu.txt", {"user1", "pw"}, "denglu");
  EXPECT_EQ(Expect(back).kind(), "dengluok");
  Lines list = Expect(back).lines();
  EXPECT_NE(std::find(list.begin(), list.end(),
                      "user1|127.0.0.1|" + std::to_string(back.LocalPort())),
            list.end());
}

TEST(Binding, AfterARestartNobodyIsBoundUntilTheyLogIn) {
  testsupport::TempFolder kept;
  {
    TestServer server;
    FrameClient user = server.Connect();
    RegisterAndLogin(user, "user1", "pw");
    server.Stop();
    std::filesystem::copy_file(server.folder() / "zh.txt", kept / "zh.txt");
  }
  TestServer::Options options;
  options.accountsFile = kept.Read("zh.txt");
  TestServer server(options);
  FrameClient asker = server.Connect();
  SendRequest(asker, "name.txt", {}, "name");
  EXPECT_TRUE(Expect(asker).lines().empty());
}

TEST(Binding, ARegistrationBindsTheAccountToItsConnection) {
  TestServer server;
  FrameClient a = server.Connect();
  SendRequest(a, "zhuce.txt", {"ann", "pw"}, "zhuce");
  ASSERT_EQ(Expect(a).kind(), "zhuceok");
  SendRequest(a, "chat.txt", {"ann", "ann", "to myself"}, "chat");
  Frame same = Expect(a);
  EXPECT_EQ(same.header.fileName, "chatsame.txt");
}

TEST(Binding, ALoginElsewhereMovesTheAccountAndTheOldConnectionNoLongerSpeaksForIt) {
  TestServer server;
  FrameClient first = server.Connect();
  RegisterAndLogin(first, "ann", "pw");
  FrameClient second = server.Connect();
  SendRequest(second, "denglu.txt", {"ann", "pw"}, "denglu");
  EXPECT_EQ(Expect(second).kind(), "dengluok");
  Expect(second);
  EXPECT_EQ(Expect(first).lines(),
            (Lines{"ann|127.0.0.1|" + std::to_string(second.LocalPort())}));
  SendRequest(first, "chat.txt", {"ann", "ann", "from the old one"}, "chat");
  EXPECT_TRUE(NothingArrives(first, 300ms));
  Barrier(first);
}

}  // namespace
}  // namespace framechat
