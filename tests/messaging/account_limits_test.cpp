// What one client can take over real connections: names that pass for another, accounts bound
// to one connection, registrations per address, and guessers beside a neighbour.
#include <gtest/gtest.h>

#include "tests/support/test_server.h"
#include "transport/exchange_file.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TestServer;

TestServer::Options Preloaded(const std::string& accounts) {
  TestServer::Options options;
  options.accountsFile = accounts;
  return options;
}

Frame Register(FrameClient& c, const Lines& lines) {
  SendRequest(c, "zhuce.txt", lines, "zhuce");
  return Expect(c);
}

// The kind of the reply to a login; name list pushes for others on the way are skipped, and
// the push after a dengluok is taken off.
std::string Login(FrameClient& c, const std::string& name, const std::string& password) {
  SendRequest(c, "denglu.txt", {name, password}, "denglu");
  std::string kind = Expect(c).kind();
  while (kind == "name") kind = Expect(c).kind();
  if (kind == "dengluok") Expect(c);
  return kind;
}

TEST(AccountNames, ALookAlikeOrReservedNameIsRefusedAndChangesNothing) {
  const struct {
    const char* what;
    std::string name;
  } cases[] = {
      {"Cyrillic o", "b\u043eb"},
      {"zero-width space", "bob\u200b"},
      {"trailing space", "bob "},
      {"byte order mark", "bob\ufeff"},
      {"line separator", "bob\u2028"},
      {"bidi override", "\u202ebob"},
      {"the broadcast recipient", "所有人"},
      {"server", "server"},
      {"Client in capitals", "Client"},
      {"fullwidth letters", "\uff42\uff4f\uff42"},
  };
  TestServer server(Preloaded("1\r\nbob\r\nold\r\n\r\n\r\n"));
  const std::string before = server.folder().Read("zh.txt");
  FrameClient c = server.Connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Frame reply = Register(c, {k.name, "pw"});
    EXPECT_EQ(reply.kind(), "zhuceno");
    EXPECT_EQ(reply.lines(), (Lines{k.name, "pw"}));
  }
  EXPECT_EQ(server.folder().Read("zh.txt"), before);
  MutexLock lock(server.state().StateLock);
  EXPECT_EQ(server.state().Accounts->size(), 1u);
}

TEST(AccountNames, ANameIsStoredInNfcAndItsOtherFormIsTaken) {
  TestServer server;
  FrameClient c = server.Connect();
  EXPECT_EQ(Register(c, {"Jose\u0301", "pw"}).kind(), "zhuceok");
  const Lines saved = ReadExchangeFile(server.folder() / "zh.txt");
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[1], "Jos\u00e9");
  EXPECT_EQ(Register(c, {"Jos\u00e9", "pw"}).kind(), "zhuceno");
  EXPECT_EQ(Login(c, "Jos\u00e9", "pw"), "dengluok");
}

TEST(AccountNames, OldAccountsWithSuchNamesStillLogIn) {
  TestServer server(
      Preloaded("1\r\nserver\r\np1\r\n\r\n\r\n2\r\nbob \r\np2\r\n\r\n\r\n"
                "3\r\nb\xd0\xbe"
                "b\r\np3\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  EXPECT_EQ(Login(c, "server", "p1"), "dengluok");
  EXPECT_EQ(Login(c, "bob ", "p2"), "dengluok");
  EXPECT_EQ(Login(c, "b\u043eb", "p3"), "dengluok");
  // The table's skeletons include them: the plain name that looks like them is taken.
  EXPECT_EQ(Register(c, {"bob", "pw"}).kind(), "zhuceno");
}

TEST(BoundAccounts, AConnectionSpeaksForSixteenAccountsAtMost) {
  TestServer server(Preloaded("1\r\nextra\r\npe\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Register(c, {"user" + std::to_string(i), "pw"}).kind(), "zhuceok") << i;
  }
  EXPECT_EQ(Register(c, {"user16", "pw"}).kind(), "zhuceno");
  EXPECT_EQ(Login(c, "extra", "pe"), "dengluno");
  // An account it already speaks for may log in again there.
  EXPECT_EQ(Login(c, "user3", "pw"), "dengluok");
  // Others are not limited by it, and may take its accounts away.
  FrameClient other = server.Connect();
  EXPECT_EQ(Register(other, {"user16", "pw"}).kind(), "zhuceok");
  EXPECT_EQ(Login(other, "user0", "pw"), "dengluok");
  EXPECT_EQ(Login(c, "extra", "pe"), "dengluok");
}

TEST(Registrations, AnAddressPastItsRateIsRefusedAndTheNameStaysFree) {
  TestServer::Options options;
  options.configure = [](ServerConfig& config) { config.maxRegistrationsPerMinute = 3; };
  TestServer server(options);
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(server.Connect());
    EXPECT_EQ(Register(clients.back(), {"user" + std::to_string(i), "pw"}).kind(), "zhuceok");
  }
  // A new connection is the same address.
  FrameClient late = server.Connect();
  EXPECT_EQ(Register(late, {"user3", "pw"}).kind(), "zhuceno");
  MutexLock lock(server.state().StateLock);
  EXPECT_EQ(server.state().Accounts->FirstNamed("user3"), nullptr);
  EXPECT_EQ(ReadExchangeFile(server.folder() / "zh.txt").size(), 15u);
}

// Guessers at the victim's address, some hung up and some waiting for their turn: the victim
// logs in to her own account while a guess sent before her is still waiting.
TEST(GuessersBesideAVictim, TheVictimsLoginIsNotHeldBehindTheGuesses) {
  TestServer::Options options = Preloaded("1\r\nold\r\nplain-pw\r\n\r\n\r\n");
  options.configure = [](ServerConfig& config) {
    config.loginDelayBase = 3s;
    config.loginDelayCap = 3s;
  };
  TestServer server(options);
  for (int i = 0; i < 12; ++i) {
    FrameClient hangsUp = server.Connect();
    SendRequest(hangsUp, "denglu.txt", {"old", "wrong"}, "denglu");
  }
  FrameClient waiting = server.Connect();
  for (int i = 0; i < 3; ++i) Login(waiting, "nobody" + std::to_string(i), "wrong");
  // Its own fourth failure makes it wait, whatever the order the hung-up guesses came in.
  SendRequest(waiting, "denglu.txt", {"old", "wrong"}, "denglu");
  FrameClient victim = server.Connect();
  EXPECT_EQ(Register(victim, {"ann", "ann-pw"}).kind(), "zhuceok");
  FrameClient again = server.Connect();
  EXPECT_EQ(Login(again, "ann", "ann-pw"), "dengluok");
  auto early = waiting.Receive(0ms);
  while (early && early->kind() == "name") early = waiting.Receive(0ms);
  EXPECT_FALSE(early) << early->kind();
}

}  // namespace
}  // namespace framechat
