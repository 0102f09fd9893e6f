// The client's reading of frames as the real server sends them: each test makes the server
// send a frame over TCP and reads what the client makes of it.
#include "client/incoming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_requests.h"
#include "client/screen_text.h"
#include "messaging/notice.h"
#include "tests/support/test_server.h"

namespace framechat::testsupport {
namespace {

using Type = Incoming::Type;

// Googletest builds a new fixture object for each test, so accounts and connections made in one
// test are not carried into another through server_.
class ClientReadsServerFrames : public ::testing::Test {
 protected:
  // Takes exactly one frame off the connection, so a test must read frames in the order the server
  // sent them. Tests that also check the raw frame call Expect and ReadIncoming themselves.
  static Incoming Next(FrameClient& client) { return ReadIncoming(Expect(client)); }

  TestServer server_;
};

TEST_F(ClientReadsServerFrames, AccountRepliesAreWordsAndKeepNoPassword) {
  struct Case {
    const char* name;
    bool registering;
    std::string password;
    Type type;
    std::string shown;
  };
  // The rows depend on their order: they share one connection and the account "frank". The second
  // row must not replace the password, because the last one logs in with "Pa55-first". That login
  // stays last because a name list follows it, which a further row would read in place of its own
  // reply.
  const Case cases[] = {
      {"registered", true, "Pa55-first", Type::kRegisterOk, "registered\n"},
      {"name taken", true, "Pa55-other", Type::kRegisterNo, "name already taken\n"},
      {"wrong password", false, "Pa55-wrong", Type::kLoginNo, "wrong name or password\n"},
      {"logged in", false, "Pa55-first", Type::kLoginOk, "logged in\n"},
  };
  FrameClient client = server_.Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registering) {
      SendRegisterRequest(client, "frank", c.password);
    } else {
      SendLoginRequest(client, "frank", c.password);
    }
    Frame frame = Expect(client);
    // Without the password in the raw body, the checks below that it is gone would prove nothing.
    ASSERT_NE(frame.body.find(c.password), std::string::npos) << "the reply carries it back";
    Incoming in = ReadIncoming(frame);
    EXPECT_EQ(in.type, c.type);
    EXPECT_EQ(in.account, "frank");
    EXPECT_TRUE(in.lines.empty());
    EXPECT_EQ(ShowIncoming(in), c.shown);
  }
}

TEST_F(ClientReadsServerFrames, NameListAfterLoginNamesEachUserWithAddress) {
  FrameClient zhang = server_.Connect();
  RegisterAndLogin(zhang, "张三", "pw");
  FrameClient bob = server_.Connect();
  // bob logs in step by step because the list that follows his login is the frame under test.
  SendRegisterRequest(bob, "bob|ops", "pw");
  ASSERT_EQ(Next(bob).type, Type::kRegisterOk);
  SendLoginRequest(bob, "bob|ops", "pw");
  ASSERT_EQ(Next(bob).type, Type::kLoginOk);

  Incoming list = Next(bob);
  ASSERT_EQ(list.type, Type::kNameList);
  ASSERT_EQ(list.names.size(), 2u);
  EXPECT_EQ(list.names[0].name, "张三");
  EXPECT_EQ(list.names[0].ip, "127.0.0.1");
  // The address listed is the client's end of the connection, so over loopback its port equals
  // LocalPort().
  EXPECT_EQ(list.names[0].port, std::to_string(zhang.LocalPort()));
  EXPECT_EQ(list.names[1].name, "bob|ops");  // a "|" in a name stays in the name
  EXPECT_EQ(list.names[1].port, std::to_string(bob.LocalPort()));
  // Two columns wide each, the Chinese name lines up with the others.
  EXPECT_EQ(ShowIncoming(list),
            "online (2):\n"
            "  NAME     ADDRESS\n"
            "  张三     127.0.0.1:" +
                std::to_string(zhang.LocalPort()) +
                "\n"
                "  bob|ops  127.0.0.1:" +
                std::to_string(bob.LocalPort()) + "\n");
  // The plain form has no heading or padding: one line per user, with name, address and port
  // separated by tabs.
  EXPECT_EQ(PlainNameList(list.names), "张三\t127.0.0.1\t" + std::to_string(zhang.LocalPort()) +
                                           "\nbob|ops\t127.0.0.1\t" +
                                           std::to_string(bob.LocalPort()) + "\n");
}

// This client connects but never logs in, and a connection alone puts nobody on the list.
TEST_F(ClientReadsServerFrames, EmptyNameListSaysNobodyIsOnline) {
  FrameClient client = server_.Connect();
  SendNameRequest(client);
  Incoming list = Next(client);
  EXPECT_EQ(list.type, Type::kNameList);
  EXPECT_TRUE(list.names.empty());
  EXPECT_EQ(ShowIncoming(list), "nobody is online\n");
}

TEST_F(ClientReadsServerFrames, HeartbeatReplyIsToldFromANameListByItsFile) {
  FrameClient client = server_.Connect();
  SendHeartbeat(client, {"token-7", "second"});
  Frame frame = Expect(client);
  // Name lists have this kind too, so the kind alone cannot tell the two apart.
  ASSERT_EQ(frame.kind(), "name");
  Incoming in = ReadIncoming(frame);
  EXPECT_EQ(in.type, Type::kHeartbeatReply);
  // The server sends the client's lines back and adds its own: two go out, three return.
  EXPECT_EQ(in.lines, (Lines{"token-7", "second", "与服务器连接成功！"}));
  EXPECT_TRUE(in.names.empty());
}

TEST_F(ClientReadsServerFrames, ChatCopiesNameSenderRecipientAndMessage) {
  FrameClient gina = server_.Connect();
  RegisterAndLogin(gina, "gina", "pw");
  FrameClient hal = server_.Connect();
  RegisterAndLogin(hal, "hal", "pw");
  // Left unread, this list would be taken for the first chat in the loop below.
  ASSERT_EQ(Next(gina).type, Type::kNameList);  // pushed by hal's login

  struct Case {
    const char* name;
    std::string recipient;
    std::string shownTo;
  };
  // The wire's word for everyone stays as it is in the parsed recipient; only the shown text
  // translates it.
  const Case cases[] = {
      {"everyone", "所有人", "everyone"},
      {"herself", "gina", "gina"},
      {"one other", "hal", "hal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendChatRequest(gina, "gina", c.recipient, {"one", "", "three"});
    Incoming in = Next(gina);
    EXPECT_EQ(in.type, Type::kChat);
    EXPECT_EQ(in.from, "gina");
    EXPECT_EQ(in.to, c.recipient);
    EXPECT_EQ(in.lines, (Lines{"one", "", "three"}));
    // Lines after the first are indented by four spaces, and so is the empty one, which keeps its
    // place in the message.
    EXPECT_EQ(ShowIncoming(in), "[gina -> " + c.shownTo + "] one\n    \n    three\n");
    if (c.recipient != "gina") {
      EXPECT_EQ(Next(hal).type, Type::kChat);
    }
  }
}

// Whether the server writes such names into the header as they are (a "|" then adds fields, an
// opening quote swallows the rest of the line) or quotes them, the frame reads as the chat it is.
TEST_F(ClientReadsServerFrames, NamesWithBarsOrQuotesInTheHeaderStillReadAsChats) {
  // All stay connected: a disconnect would push a name list to the next one.
  std::vector<FrameClient> clients;
  for (const std::string name : {"bob|ops", "\"open", "\"both|\" \"\""}) {
    SCOPED_TRACE(name);
    // The reference is used only within its own round, since a later emplace_back may move the
    // elements. Lists pushed to earlier clients by later logins stay unread and disturb nothing.
    FrameClient& client = clients.emplace_back(server_.Connect());
    RegisterAndLogin(client, name, "pw");
    SendChatRequest(client, name, "所有人", {"deploy done"});
    Incoming in = Next(client);
    EXPECT_EQ(in.type, Type::kChat);
    EXPECT_EQ(ShowIncoming(in), "[" + name + " -> everyone] deploy done\n");
  }
}

TEST_F(ClientReadsServerFrames, ChatWithoutTextShowsAnEmptyMessage) {
  FrameClient ivy = server_.Connect();
  RegisterAndLogin(ivy, "ivy", "pw");
  SendChatRequest(ivy, "ivy", "ivy", {});
  // The space after the bracket and the line end remain even with no text.
  EXPECT_EQ(ShowIncoming(Next(ivy)), "[ivy -> ivy] \n");
}

TEST_F(ClientReadsServerFrames, OperatorNoticeIsMarkedAsSuch) {
  FrameClient client = server_.Connect();
  // Connect can return before the server has taken the connection in, and a notice sent too early
  // would miss this client. No login is needed to get one.
  ASSERT_TRUE(server_.WaitForConnections(1));
  server_.folder().Write("xt.txt", "\xEF\xBB\xBFMaintenance at noon\r\nBack by one\r\n");
  BroadcastNotice(server_.state());
  Incoming in = Next(client);
  EXPECT_EQ(in.type, Type::kNotice);
  // The byte order mark and the CR LF line ends of the source file are gone from the parsed lines.
  EXPECT_EQ(in.lines, (Lines{"Maintenance at noon", "Back by one"}));
  EXPECT_EQ(ShowIncoming(in), "[notice from the operator] Maintenance at noon\n    Back by one\n");
}

TEST_F(ClientReadsServerFrames, ControlCharactersFromTheWireNeverReachTheTerminal) {
  FrameClient jo = server_.Connect();
  RegisterAndLogin(jo, "jo", "pw");
  SendChatRequest(jo, "jo", "jo", {"\x1b[2Jgone\x07", "\xE2\x80\xAEreversed", "tab\tstays"});
  std::string shown = ShowIncoming(Next(jo));
  // Each control character becomes one U+FFFD, whatever its length: the one-byte ESC and BEL as
  // well as the three-byte U+202E, which would reverse the text after it. The tab is kept.
  EXPECT_EQ(shown,
            "[jo -> jo] \xEF\xBF\xBD[2Jgone\xEF\xBF\xBD\n    \xEF\xBF\xBDreversed\n"
            "    tab\tstays\n");
}

}  // namespace
}  // namespace framechat::testsupport
