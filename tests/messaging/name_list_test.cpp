// The online name list: what it holds, who gets it and when.
#include <gtest/gtest.h>

#include <functional>

#include "tests/messaging/messaging_clients.h"

namespace framechat {
namespace {

using namespace messagingtest;
using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::SendRequest;

// The UTF-8 byte order mark, which is the whole body of a list without entries.
const std::string kBom = "\xEF\xBB\xBF";

// Takes whatever frame comes next as the answer, so pushes still due to the client must be read
// before the call.
Frame AskNames(FrameClient& c) {
  c.SendFrame({.fileName = "name.txt", .from = "c", .to = "server", .kind = "name"}, "");
  return Expect(c);
}

// The row order is the table order that lists must follow. The name b|ob contains the character
// that separates the fields of an entry, and is expected in the list unescaped. The addresses are
// empty and nobody is online at the start.
const std::vector<AccountRow> kFour = {
    {"ann", "pa", "", ""}, {"b|ob", "pb", "", ""}, {"cy", "pc", "", ""}, {"dee", "pd", "", ""}};

TEST(NameList, OnlineAccountsAreListedInTableOrderWhateverTheRegistryOrder) {
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 4);
  // The clients log in so that registry order and login order would both give cy, ann, b|ob, while
  // table order gives ann, b|ob, cy. The account dee stays logged out and must be missing.
  Login(server, c, 0, "cy", "pc");
  Login(server, c, 1, "ann", "pa");
  Login(server, c, 2, "b|ob", "pb");
  // A file of that name is the operator's: it neither leaks into the answer nor is replaced.
  server.folder().Write("namelist.txt", "stale");

  Frame reply = AskNames(c[3]);  // never logged in: no login is needed to ask
  EXPECT_EQ(reply.fields, (HeaderFields{"namelist.txt", std::to_string(reply.body.size()), "server",
                                        "client", "name"}));
  EXPECT_EQ(reply.lines(), (Lines{Entry("ann", c[1]), Entry("b|ob", c[2]), Entry("cy", c[0])}));
  EXPECT_EQ(server.folder().Read("namelist.txt"), "stale");
  // The answer goes to the asker alone, and once: the next frame on all four clients must be the
  // heartbeat reply.
  for (auto& other : c) ExpectNothingElse(other);
}

TEST(NameList, EachLoginPushesTheCurrentListToEveryConnectionAfterTheReply) {
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 3);
  EXPECT_EQ(Login(server, c, 1, "ann", "pa"), (Lines{Entry("ann", c[1])}));
  // Client 0 comes first in the registry but holds the later table row, so ann on client 1 is
  // still listed before dee.
  EXPECT_EQ(Login(server, c, 0, "dee", "pd"), (Lines{Entry("ann", c[1]), Entry("dee", c[0])}));
  for (auto& other : c) ExpectNothingElse(other);
}

TEST(NameList, AConnectionLoggedInAsTwoAccountsHasBothListedInTableOrder) {
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 2);
  Login(server, c, 0, "cy", "pc");
  // The second login on the same connection adds ann without displacing cy. Both entries carry the
  // same port, and table order puts ann first although cy logged in earlier.
  EXPECT_EQ(Login(server, c, 0, "ann", "pa"), (Lines{Entry("ann", c[0]), Entry("cy", c[0])}));
}

TEST(NameList, AnAccountLoggedInAgainElsewhereIsListedOnceWithItsNewAddress) {
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 2);
  Login(server, c, 0, "ann", "pa");
  // Login takes the list off client 0 as well, so the connection that just lost ann is also shown
  // to get the list with her new port.
  EXPECT_EQ(Login(server, c, 1, "ann", "pa"), (Lines{Entry("ann", c[1])}));
}

TEST(NameList, ADisconnectPushesAListWithoutTheAccountsOfTheClosedConnection) {
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 3);
  Login(server, c, 1, "ann", "pa");
  Login(server, c, 1, "cy", "pc");
  Login(server, c, 2, "b|ob", "pb");
  server.folder().Write("namelist.txt", "stale");
  c[1].Close();
  ASSERT_TRUE(server.WaitForConnections(2));
  // Client 1 is closed and skipped. It held both ann and cy, so b|ob is the only entry left.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(ExpectNameList(c[i]), Lines{Entry("b|ob", c[2])}) << i;
  }
  EXPECT_EQ(server.folder().Read("namelist.txt"), "stale");
  // Two accounts went offline in one close, yet a second list here would fail: the push is one per
  // disconnect, not one per account.
  for (std::size_t i : {0u, 2u}) ExpectNothingElse(c[i]);
}

// The list everyone holds is still true after such a close, so nobody is sent one.
TEST(NameList, ADisconnectThatUnbindsNoAccountPushesNothing) {
  // Each case brings client 1 into a state where it holds no account. The step must also read
  // every frame it causes, or the probes after the close would find those instead of the heartbeat
  // reply.
  struct Case {
    const char* what;
    std::function<void(TestServer&, std::vector<FrameClient>&)> before;
  } cases[] = {
      {"never logged in", [](TestServer&, std::vector<FrameClient>&) {}},
      {"a refused login",
       [](TestServer&, std::vector<FrameClient>& c) {
         SendRequest(c[1], "denglu.txt", {"ann", "wrong"}, "denglu");
         EXPECT_EQ(Expect(c[1]).kind(), "dengluno");
       }},
      {"its account was taken by another login",
       [](TestServer& server, std::vector<FrameClient>& c) {
         Login(server, c, 1, "ann", "pa");
         // This moves ann from client 1 to client 0, so closing client 1 afterwards takes nobody
         // offline.
         Login(server, c, 0, "ann", "pa");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestServer server(WithAccounts(kFour));
    auto c = ConnectInOrder(server, 3);
    k.before(server, c);
    c[1].Close();
    // The close must have been handled before the probes go out. Otherwise a heartbeat could be
    // answered first, and a wrong push sent after it would go unnoticed.
    ASSERT_TRUE(server.WaitForConnections(2));
    for (std::size_t i : {0u, 2u}) ExpectNothingElse(c[i]);
  }
}

TEST(NameList, WithNoAccountOnlineTheAnswerIsTheThreeByteEmptyFile) {
  // The second case has rows with stored addresses and one row that is blank throughout. None of
  // them is bound to a connection, so the answer must be the same as for an empty table.
  struct Case {
    const char* name;
    std::vector<AccountRow> accounts;
  } cases[] = {
      {"an empty account table", {}},
      {"accounts bound to no live connection",
       {{"ann", "p", "127.0.0.1", "1"}, {"bob", "p", "10.0.0.1", "17766"}, {"", "", "", ""}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer server(WithAccounts(k.accounts));
    FrameClient client = server.Connect();
    Frame reply = AskNames(client);
    // The byte count in the header is 3, the length of the mark alone, without any line ending.
    EXPECT_EQ(reply.fields, (HeaderFields{"namelist.txt", "3", "server", "client", "name"}));
    EXPECT_EQ(reply.body, kBom);
    EXPECT_FALSE(server.folder().Exists("namelist.txt"));
  }
}

TEST(NameList, NoStoredAddressMakesAnAccountOnlineOnlyALoginDoes) {
  struct Case {
    const char* name;
    std::string ip;
    std::string port;  // "P" stands for the live connection's port
  } cases[] = {
      {"the live connection's address and port", "127.0.0.1", "P"},
      {"a leading zero on the port", "127.0.0.1", "0P"},
      {"an empty address", "", "P"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer server(WithAccounts({{"x", "p", "", ""}}));
    auto c = ConnectInOrder(server, 1);
    std::string port = k.port;
    // With a live port of 40000, "P" becomes 40000 and "0P" becomes 040000. Each case needs a P in
    // its port, since replace throws when find returns npos.
    port.replace(port.find('P'), 1, std::to_string(c[0].LocalPort()));
    SetAddress(server, 0, k.ip, port);
    // Even an address and port equal to those of the asking connection leave x offline, because
    // being listed depends on the binding and not on the stored text.
    EXPECT_EQ(AskNames(c[0]).lines(), Lines{});
    // The login then lists x with the connection's real address, whatever text was stored before.
    EXPECT_EQ(Login(server, c, 0, "x", "p"), Lines{Entry("x", c[0])});
  }
}

TEST(NameList, ARegisteredAccountIsListedNextTimeThoughRegistrationPushesNothing) {
  TestServer server;
  auto c = ConnectInOrder(server, 2);
  SendRequest(c[0], "zhuce.txt", {"newbie", "pw"}, "zhuce");
  ASSERT_EQ(Expect(c[0]).kind(), "zhuceok");
  for (auto& other : c) ExpectNothingElse(other);
  // Registering has bound newbie to client 0 without a login, and the other client sees it as soon
  // as it asks.
  EXPECT_EQ(AskNames(c[1]).lines(), Lines{Entry("newbie", c[0])});
}

TEST(NameList, NothingButALoginOrADisconnectPushesTheList) {
  // The cases run in order against one server, so what one leaves behind is there for the next:
  // fresh stays registered after the first. The refusals rely on ann being in the table already.
  struct Case {
    const char* name;
    const char* file;
    Lines lines;
    const char* kind;
    const char* replyFile;
  } cases[] = {
      {"a registration", "zhuce.txt", {"fresh", "pw"}, "zhuce", "zhuceok.txt"},
      {"a refused registration", "zhuce.txt", {"ann", "pw"}, "zhuce", "zhuceno.txt"},
      {"a refused login", "denglu.txt", {"ann", "wrong"}, "denglu", "dengluno.txt"},
      {"a chat", "chat.txt", {"ann", "ann", "hi"}, "chat", "chatsame.txt"},
      {"a heartbeat", "xintiao.txt", {}, "xintiao", "xintiaos.txt"},
  };
  TestServer server(WithAccounts(kFour));
  auto c = ConnectInOrder(server, 3);
  Login(server, c, 0, "ann", "pa");
  Login(server, c, 1, "cy", "pc");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SendRequest(c[0], k.file, k.lines, k.kind);
    // The reply is read first, so that the probes below, which include the requester, can only
    // meet an unwanted push or the heartbeat reply.
    EXPECT_EQ(Expect(c[0]).header.fileName, k.replyFile);
    for (auto& other : c) ExpectNothingElse(other);
  }
}

}  // namespace
}  // namespace framechat
