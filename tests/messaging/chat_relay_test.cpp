// The chat relay: to everyone, to oneself, to one user, and the chats that go nowhere.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/messaging/messaging_clients.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

using namespace messagingtest;
using namespace std::chrono_literals;
using testsupport::Expect;

const std::string kEveryone = "所有人";

// Accounts 0 to 3; "off" has a stored address but no connection logged in as it.
const std::vector<AccountRow> kAccounts = {{"sam", "ps", "", ""},
                                           {"rita", "pr", "", ""},
                                           {"bo", "pb", "", ""},
                                           {"off", "po", "127.0.0.1", "1"}};

// Chats are relayed from memory: no copy ever reaches the disk.
bool NoChatFileWritten(TestServer& server) {
  return !server.folder().Exists("chatall.txt") && !server.folder().Exists("chatone.txt") &&
         !server.folder().Exists("chatsame.txt");
}

// Four clients in registry order: a stranger that never logs in, sam, rita, and bo.
class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    c = ConnectInOrder(server, 4);
    Login(server, c, 1, "sam", "ps");
    Login(server, c, 2, "rita", "pr");
    Login(server, c, 3, "bo", "pb");
  }
  FrameClient& stranger() { return c[0]; }
  FrameClient& sam() { return c[1]; }
  FrameClient& rita() { return c[2]; }

  void ExpectNothingElseAnywhere() {
    for (auto& client : c) ExpectNothingElse(client);
  }

  TestServer server{WithAccounts(kAccounts)};
  std::vector<FrameClient> c;
};

TEST_F(Chat, ToEveryoneReachesEveryConnectionOnceThoseNeverLoggedInIncluded) {
  const Lines chat = {"sam", kEveryone, "hello", "", "  third  "};
  SendChat(sam(), chat);
  for (auto& client : c) EXPECT_EQ(ExpectChat(client, "chatall.txt", "sam", kEveryone), chat);
  EXPECT_TRUE(NoChatFileWritten(server));
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, ToOneselfComesBackOnceAsChatsameAndGoesNowhereElse) {
  const Lines chat = {"sam", "sam", "note to self"};
  SendChat(sam(), chat);
  EXPECT_EQ(ExpectChat(sam(), "chatsame.txt", "sam", "sam"), chat);
  EXPECT_TRUE(NoChatFileWritten(server));
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, ToOneUserTheEchoComesFirstThenTheRelayOnTheRecipientsBoundConnectionOnly) {
  // rita logs in again from a new connection: her old one is no longer hers.
  c.push_back(server.Connect());
  ASSERT_TRUE(server.WaitForConnections(5));
  Login(server, c, 4, "rita", "pr");
  const Lines chat = {"sam", "rita", "psst"};
  SendChat(sam(), chat);
  EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", "rita"), chat);
  EXPECT_EQ(ExpectChat(c[4], "chatone.txt", "sam", "rita"), chat);
  EXPECT_TRUE(NoChatFileWritten(server));
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, ToNoOnlineAccountOfThatNameOnlyTheEchoIsSent) {
  struct Case {
    const char* name;
    std::string to;
  } cases[] = {
      {"a name no account has", "nobody"},
      {"an account bound to no live connection", "off"},
      {"a name differing in case", "Rita"},
      {"a name with a blank after it", "rita "},
      {"everyone with a blank after it", kEveryone + " "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Lines chat = {"sam", k.to, "anyone?"};
    SendChat(sam(), chat);
    EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", k.to), chat);
    ExpectNothingElseAnywhere();
  }
}

TEST_F(Chat, AnAccountWhoseConnectionClosedGetsNothingAndTheSenderOnlyTheEcho) {
  Login(server, c, 3, "off", "po");
  c[3].Close();
  ASSERT_TRUE(server.WaitForConnections(3));
  for (std::size_t i = 0; i < 3; ++i) ExpectNameList(c[i]);
  c.pop_back();
  SendChat(sam(), {"sam", "off", "gone?"});
  EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", "off"), (Lines{"sam", "off", "gone?"}));
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, ASenderNotBoundToTheRequestingConnectionProducesNothingAtAll) {
  struct Case {
    const char* name;
    std::size_t from;  // index into the clients
    std::string sender;
    std::string to;
  } cases[] = {
      {"a connection that never logged in", 0, "sam", kEveryone},
      {"another account's name", 1, "rita", "rita"},
      {"another account's name, to a third", 1, "rita", "bo"},
      {"the own name in another case", 1, "Sam", kEveryone},
      {"an account bound to no live connection", 1, "off", kEveryone},
      {"a name no account has", 1, "ghost", "sam"},
      {"an empty name", 0, "", kEveryone},
      // No copy is made for a stranger, so none can be too long for its header.
      {"a recipient no header could carry", 0, "sam", std::string(17000, 'r')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SendChat(c[k.from], {k.sender, k.to, "spoofed"});
    ExpectNothingElse(c[k.from]);  // the chat was handled before this
    ExpectNothingElseAnywhere();
    EXPECT_TRUE(NoChatFileWritten(server));
  }
}

TEST_F(Chat, ARecipientBoundToTheRequestersOwnConnectionGetsTheEchoThenTheRelayThere) {
  Login(server, c, 1, "off", "po");  // sam's connection now holds "off" too
  const Lines chat = {"sam", "off", "both mine"};
  SendChat(sam(), chat);
  EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", "off"), chat);
  EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", "off"), chat);
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, ChatLinesAfterTheSecondAreCarriedUnchangedInEveryKindOfCopy) {
  Lines many = {"first", "", "  spaced  ", "a|b|c", "émoji 😀", "\t", "所有人"};
  for (int i = 0; i < 2000; ++i) many.push_back("line " + std::to_string(i));
  struct Case {
    const char* name;
    Lines tail;
  } cases[] = {
      {"exactly two lines", {}},
      {"many lines", many},
  };
  struct Route {
    std::string to;
    std::string file;
    std::vector<std::size_t> receivers;
  } routes[] = {
      {kEveryone, "chatall.txt", {0, 1, 2, 3}},
      {"sam", "chatsame.txt", {1}},
      {"rita", "chatone.txt", {1, 2}},
  };
  for (const Case& k : cases) {
    for (const Route& r : routes) {
      SCOPED_TRACE(std::string(k.name) + " to " + r.to);
      Lines chat = {"sam", r.to};
      chat.insert(chat.end(), k.tail.begin(), k.tail.end());
      SendChat(sam(), chat);
      for (std::size_t i : r.receivers) EXPECT_EQ(ExpectChat(c[i], r.file, "sam", r.to), chat);
      EXPECT_TRUE(NoChatFileWritten(server));
      ExpectNothingElseAnywhere();
    }
  }
}

TEST_F(Chat, LineEndsOfTheRequestAreRewrittenAsTheServersOwn) {
  // The copy holds the same lines; its bytes are those of an exchange file the server writes.
  sam().SendFrame({.fileName = "chat.txt", .from = "c", .to = "server", .kind = "chat"},
                  "sam\nrita\rlast");
  Frame echo = Expect(sam());
  EXPECT_EQ(echo.body, "\xEF\xBB\xBFsam\r\nrita\r\nlast\r\n");
  EXPECT_EQ(Expect(rita()).body, echo.body);
  ExpectNothingElseAnywhere();
}

TEST_F(Chat, AChatOfFewerThanTwoLinesEndsTheConnectionAndSendsNothing) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {{"one line", "sam\r\n"}, {"an empty file", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FrameClient sender = server.Connect();
    ASSERT_TRUE(server.WaitForConnections(5));
    sender.SendFrame({.fileName = "chat.txt", .from = "c", .to = "server", .kind = "chat"}, k.body);
    EXPECT_TRUE(sender.WaitClosed(5s));
    ASSERT_TRUE(server.WaitForConnections(4));
    // The sender spoke for nobody, so its disconnect pushes no list either.
    ExpectNothingElseAnywhere();
    EXPECT_TRUE(NoChatFileWritten(server));
  }
}

// A client takes a header of up to 16384 bytes before its LF, as the server does: an echo or a
// relay that would need more is refused, and the request's connection ends.
TEST_F(Chat, AnEchoWhoseHeaderWouldPassTheHeaderLimitEndsTheConnectionAndGoesNowhere) {
  // The longest recipient whose echo header still fits: 16384 bytes before the LF.
  std::size_t fitting = 0;
  for (std::size_t n = 16384; n > 0 && fitting == 0; --n) {
    const std::string body = EncodeExchangeFile({"sam", std::string(n, 'r'), "hi"});
    const std::string header = BuildHeaderLine(
        {.fileName = "chatone.txt", .from = "sam", .to = std::string(n, 'r'), .kind = "chat"},
        static_cast<int64_t>(body.size()));
    if (header.size() - 1 == 16384) fitting = n;
  }
  ASSERT_NE(fitting, 0u);
  {
    SCOPED_TRACE("the longest that fits");
    const Lines chat = {"sam", std::string(fitting, 'r'), "hi"};
    SendChat(sam(), chat);
    EXPECT_EQ(ExpectChat(sam(), "chatone.txt", "sam", chat[1]), chat);
    ExpectNothingElseAnywhere();
  }
  for (std::size_t length : {fitting + 1, std::size_t(17000)}) {
    SCOPED_TRACE(length);
    FrameClient sender = server.Connect();
    ASSERT_TRUE(server.WaitForConnections(5));
    testsupport::RegisterAndLogin(sender, "long" + std::to_string(length), "pw");
    for (auto& client : c) ExpectNameList(client);  // the login's push
    SendChat(sender, {"long" + std::to_string(length), std::string(length, 'r'), "hi"});
    EXPECT_TRUE(sender.WaitClosed(5s));
    ASSERT_TRUE(server.WaitForConnections(4));
    for (auto& client : c) ExpectNameList(client);  // the push of the disconnect
    ExpectNothingElseAnywhere();
  }
}

// The benchmarks' measure of what a chat costs everyone else: each chat is timed once, whatever
// it reaches, and no other frame is.
TEST(ChatLockTiming, EachChatIsTimedOnceAndNoOtherFrame) {
  struct Counting : ChatLockObserver {
    void ChatLockHeld(std::chrono::nanoseconds) override { ++chats; }
    std::atomic<int> chats{0};
  } timing;
  TestServer::Options options = WithAccounts(kAccounts);
  options.configure = [&timing](ServerConfig& config) { config.chatLockObserver = &timing; };
  TestServer server(options);
  auto c = ConnectInOrder(server, 2);
  Login(server, c, 1, "sam", "ps");
  ExpectNothingElse(c[1]);
  EXPECT_EQ(timing.chats, 0);
  const Lines chats[] = {
      {"sam", kEveryone, "to all"}, {"sam", "sam", "to me"}, {"sam", "nobody", "to no one"}};
  for (const Lines& chat : chats) SendChat(c[1], chat);
  for (auto& client : c) EXPECT_EQ(ExpectChat(client, "chatall.txt", "sam", kEveryone), chats[0]);
  EXPECT_EQ(ExpectChat(c[1], "chatsame.txt", "sam", "sam"), chats[1]);
  EXPECT_EQ(ExpectChat(c[1], "chatone.txt", "sam", "nobody"), chats[2]);
  for (auto& client : c) ExpectNothingElse(client);
  EXPECT_EQ(timing.chats, 3);
}

TEST(ChatToEveryone, ASenderNamedEveryoneWritingToEveryoneReachesEveryone) {
  // "所有人" is tested before the own name, so this is no chat to oneself.
  TestServer server(WithAccounts({{kEveryone, "p", "", ""}}));
  auto c = ConnectInOrder(server, 2);
  Login(server, c, 1, kEveryone, "p");
  const Lines chat = {kEveryone, kEveryone, "from everyone"};
  SendChat(c[1], chat);
  for (auto& client : c) {
    EXPECT_EQ(ExpectChat(client, "chatall.txt", kEveryone, kEveryone), chat);
  }
  for (auto& client : c) ExpectNothingElse(client);
  EXPECT_FALSE(server.folder().Exists("chatsame.txt"));
}

TEST(ChatRecipient, TheFirstAccountOfTheNameIsTheRecipient) {
  TestServer server(
      WithAccounts({{"sam", "ps", "", ""}, {"twin", "one", "", ""}, {"twin", "two", "", ""}}));
  auto c = ConnectInOrder(server, 3);
  Login(server, c, 0, "sam", "ps");
  Login(server, c, 1, "twin", "one");
  Login(server, c, 2, "twin", "two");
  SendChat(c[0], {"sam", "twin", "which one?"});
  ExpectChat(c[0], "chatone.txt", "sam", "twin");
  ExpectChat(c[1], "chatone.txt", "sam", "twin");
  for (auto& client : c) ExpectNothingElse(client);

  // The first twin goes offline: the second, though online, is not the recipient.
  c[1].Close();
  ASSERT_TRUE(server.WaitForConnections(2));
  ExpectNameList(c[0]);
  ExpectNameList(c[2]);
  SendChat(c[0], {"sam", "twin", "anyone?"});
  ExpectChat(c[0], "chatone.txt", "sam", "twin");
  ExpectNothingElse(c[0]);
  ExpectNothingElse(c[2]);
}

// Who receives a relay is decided by the live binding alone: an account whose stored address
// looks like a live connection's gets nothing until its owner logs in, and once logged in it
// gets the relay whatever its stored address says.
TEST(ChatRecipient, TheStoredAddressNeitherMakesNorUnmakesTheRecipient) {
  struct Case {
    const char* name;
    std::string ip;
    std::string port;  // "P" stands for the recipient connection's port
  } cases[] = {
      {"the recipient's own address and port", "127.0.0.1", "P"},
      {"a port with leading zeros", "127.0.0.1", "00P"},
      {"a port that is no number", "127.0.0.1", "12x"},
      {"an empty address and port", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer server(WithAccounts({{"sam", "ps", "", ""}, {"rita", "pr", "", ""}}));
    auto c = ConnectInOrder(server, 2);
    Login(server, c, 0, "sam", "ps");
    std::string port = k.port;
    if (auto at = port.find('P'); at != std::string::npos) {
      port.replace(at, 1, std::to_string(c[1].LocalPort()));
    }
    SetAddress(server, 1, k.ip, port);
    const Lines before = {"sam", "rita", "there yet?"};
    SendChat(c[0], before);
    EXPECT_EQ(ExpectChat(c[0], "chatone.txt", "sam", "rita"), before);
    ExpectNothingElse(c[0]);
    ExpectNothingElse(c[1]);

    Login(server, c, 1, "rita", "pr");
    SetAddress(server, 1, k.ip, port);
    const Lines after = {"sam", "rita", "now?"};
    SendChat(c[0], after);
    EXPECT_EQ(ExpectChat(c[0], "chatone.txt", "sam", "rita"), after);
    EXPECT_EQ(ExpectChat(c[1], "chatone.txt", "sam", "rita"), after);
    ExpectNothingElse(c[0]);
    ExpectNothingElse(c[1]);
  }
}

}  // namespace
}  // namespace framechat
