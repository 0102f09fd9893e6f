// Registration and login over real connections, and what they leave in the accounts file.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/test_server.h"
#include "transport/exchange_file.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::NothingArrives;
using testsupport::RegisterAndLogin;
using testsupport::SendRequest;
using testsupport::TestServer;

// Reads the file from disk as it stands now, so a test must first know that the save is over:
// Register's barrier or a SaveAtClose() call gives that.
Lines AccountsFileLines(TestServer& server) {
  return ReadExchangeFile(server.folder() / "zh.txt");
}

// The text holds five CR LF lines per account: index, name, password, address and port.
// "1\r\nann\r\nold\r\n\r\n\r\n" is thus account 1, ann, with the plain password "old" and no
// address or port yet.
TestServer::Options Preloaded(const std::string& accounts) {
  TestServer::Options options;
  options.accountsFile = accounts;
  return options;
}

// The accounts file is written after the reply has gone out; a heartbeat answered after it
// shows that the registration's handling, the save included, is over.
Frame Register(FrameClient& c, const Lines& lines) {
  SendRequest(c, "zhuce.txt", lines, "zhuce");
  Frame reply = Expect(c);
  testsupport::Barrier(c);
  return reply;
}

// Returns only the first frame of the answer. After a dengluok the name list follows as a second
// frame, which the caller has to take with Expect() before it waits for anything else. There is no
// barrier here, so the accounts file may not be up to date on return.
Frame Login(FrameClient& c, const Lines& lines) {
  SendRequest(c, "denglu.txt", lines, "denglu");
  return Expect(c);
}

TEST(Registration, TheReplyCarriesTheRequestLinesAndTheFileIsRewrittenAtOnce) {
  TestServer server;
  FrameClient c = server.Connect();
  Frame reply = Register(c, {"ann", "pw", "extra line"});
  // The byte count, fields[1], is compared with itself and so left open; the other four fields
  // must match exactly.
  EXPECT_EQ(reply.fields, (HeaderFields{"zhuceok.txt", reply.fields[1], "server", "client",
                                        "zhuceok"}));
  EXPECT_EQ(reply.lines(), (Lines{"ann", "pw", "extra line"}));
  Lines saved = AccountsFileLines(server);
  // One account is five lines, so the request's third line is echoed in the reply but not stored.
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[0], "1");
  EXPECT_EQ(saved[1], "ann");
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the hash depends on its salt and can't be compared with a fixed text.
  EXPECT_EQ(saved[2].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(saved[3], "127.0.0.1");
  EXPECT_EQ(saved[4], std::to_string(c.LocalPort()));
  // A registration pushes no name list.
  EXPECT_TRUE(NothingArrives(c));
}

TEST(Registration, TheIndexIsTheNumberOfAccountsPlusOneWhateverIndexesExist) {
  // Indexes 1, 2 and 7 are three accounts, so the next index is 3 + 1 = 4, not 8.
  TestServer server(Preloaded("1\r\na\r\np\r\n\r\n\r\n2\r\nb\r\np\r\n\r\n\r\n7\r\nc\r\np\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  ASSERT_EQ(Register(c, {"d", "pw"}).kind(), "zhuceok");
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 20u);
  EXPECT_EQ(saved[15], "4");
  EXPECT_EQ(saved[16], "d");
}

TEST(Registration, NamesAreComparedExactly) {
  // The order of the cases matters, since they share one server: the empty name is free the first
  // time and taken the second.
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"ann", "zhuceno"}, {"Ann", "zhuceok"}, {"ann ", "zhuceok"}, {" ann", "zhuceok"},
      {"", "zhuceok"},    {"", "zhuceno"},    {"ann", "zhuceno"},
  };
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("'") + k.name + "'");
    EXPECT_EQ(Register(c, {k.name, "pw"}).kind(), k.kind);
  }
  // The preloaded account and the four accepted names make five accounts, 5 * 5 = 25 lines.
  EXPECT_EQ(AccountsFileLines(server).size(), 25u);
}

TEST(Registration, ATakenNameChangesNeitherTheTableNorTheFile) {
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  std::string before = server.folder().Read("zh.txt");
  FrameClient c = server.Connect();
  Frame reply = Register(c, {"ann", "new"});
  EXPECT_EQ(reply.kind(), "zhuceno");
  EXPECT_EQ(reply.header.fileName, "zhuceno.txt");
  EXPECT_EQ(reply.lines(), (Lines{"ann", "new"}));
  // Compares the whole file byte for byte, so the old plain password must also still be there as
  // it was. Register's barrier has already waited for any save the request could have caused.
  EXPECT_EQ(server.folder().Read("zh.txt"), before);
}

// The two outcomes fix the order of the checks: a taken name is answered before the missing
// password line matters, while a free name needs that line and fails on it.
TEST(Registration, ARequestOfOneLineIsRefusedWhenTakenAndEndsTheConnectionWhenFree) {
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  FrameClient taken = server.Connect();
  EXPECT_EQ(Register(taken, {"ann"}).kind(), "zhuceno");
  FrameClient free = server.Connect();
  // Sent without Register, which would wait for a reply that never comes.
  SendRequest(free, "zhuce.txt", {"bob"}, "zhuce");
  EXPECT_TRUE(free.WaitClosed(5s));
  MutexLock lock(server.state().StateLock);
  // Only the preloaded ann is left: the request that failed added no half-filled account for bob.
  EXPECT_EQ(server.state().Accounts->size(), 1u);
}

TEST(Registration, TwoClientsRegisteringOneNameAtOnceGetOneAccount) {
  for (int round = 0; round < 5; ++round) {
    TestServer server;
    FrameClient a = server.Connect(), b = server.Connect();
    SendRequest(a, "zhuce.txt", {"same", "pa"}, "zhuce");
    SendRequest(b, "zhuce.txt", {"same", "pb"}, "zhuce");
    // Either client may win, so the replies are compared as a multiset, without regard to which
    // connection got which.
    std::multiset<std::string> kinds{Expect(a).kind(), Expect(b).kind()};
    EXPECT_EQ(kinds, (std::multiset<std::string>{"zhuceno", "zhuceok"}));
    for (FrameClient* c : {&a, &b}) testsupport::Barrier(*c);  // the save follows the reply
    EXPECT_EQ(AccountsFileLines(server).size(), 5u);
  }
}

// Saves run without the lock and one write may serve several registrations: none of them may
// be lost, and an older copy of the table never replaces a newer one.
TEST(Registration, ManyAtOnceAllReachTheAccountsFile) {
  TestServer server;
  std::vector<FrameClient> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(server.Connect());
  // All requests go out before the first reply is read, so that the registrations can overlap.
  for (int i = 0; i < 12; ++i) {
    SendRequest(clients[i], "zhuce.txt", {"user" + std::to_string(i), "pw"}, "zhuce");
  }
  for (auto& c : clients) {
    EXPECT_EQ(Expect(c).kind(), "zhuceok");
    testsupport::Barrier(c);
  }
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 60u);
  std::set<std::string> names;
  for (std::size_t i = 1; i < saved.size(); i += 5) names.insert(saved[i]);
  EXPECT_EQ(names.size(), 12u);
}

TEST(Login, AWrongPasswordIsRefusedAndChangesNoBindingAndPushesNothing) {
  TestServer server;
  FrameClient owner = server.Connect();
  ASSERT_EQ(Register(owner, {"ann", "pw"}).kind(), "zhuceok");
  FrameClient other = server.Connect();
  // The wrong passwords differ from "pw" by case, by a trailing space, by being empty and by being
  // only its first letter, so a trimmed or prefix comparison would be caught.
  for (const char* wrong : {"PW", "pw ", "", "p"}) {
    SCOPED_TRACE(wrong);
    Frame reply = Login(other, {"ann", wrong});
    EXPECT_EQ(reply.kind(), "dengluno");
    EXPECT_EQ(reply.header.fileName, "dengluno.txt");
    EXPECT_EQ(reply.lines(), (Lines{"ann", wrong}));
  }
  EXPECT_TRUE(NothingArrives(owner));
  MutexLock lock(server.state().StateLock);
  // The account still carries the port of the connection that registered it, although the attempts
  // came from another one.
  EXPECT_EQ(server.state().Accounts->at(0).port, std::to_string(owner.LocalPort()));
  for (const auto& entry : server.view().Log()) EXPECT_EQ(entry.rfind("update", 0), std::string::npos);
}

TEST(Login, ARightPasswordGetsDengluokThenTheNameListAndMovesTheBinding) {
  TestServer server;
  FrameClient first = server.Connect();
  ASSERT_EQ(Register(first, {"ann", "pw"}).kind(), "zhuceok");
  FrameClient second = server.Connect();
  Frame ok = Login(second, {"ann", "pw", "third line"});
  EXPECT_EQ(ok.fields, (HeaderFields{"dengluok.txt", ok.fields[1], "server", "client", "dengluok"}));
  EXPECT_EQ(ok.lines(), (Lines{"ann", "pw", "third line"}));
  // A name list row is name, address and port joined by "|"; the port is the second connection's,
  // which shows that the binding has moved.
  std::string listed = "ann|127.0.0.1|" + std::to_string(second.LocalPort());
  Frame list = Expect(second);
  EXPECT_EQ(list.kind(), "name");
  EXPECT_EQ(list.lines(), Lines{listed});
  // Every connection gets the push, the one the account was bound to before included.
  EXPECT_EQ(Expect(first).lines(), Lines{listed});
  auto log = server.view().Log();
  std::string port = std::to_string(second.LocalPort());
  EXPECT_EQ(log.back(), "update 127.0.0.1 " + port + " 1 ann 127.0.0.1 " + port);
}

TEST(Login, OneConnectionCanHoldSeveralAccounts) {
  TestServer server;
  FrameClient c = server.Connect();
  RegisterAndLogin(c, "ann", "a");
  RegisterAndLogin(c, "bob", "b");
  SendRequest(c, "name.txt", {}, "name");
  std::string port = std::to_string(c.LocalPort());
  // Both rows carry the same port: logging in as bob on this connection leaves ann bound to it
  // too.
  EXPECT_EQ(Expect(c).lines(), (Lines{"ann|127.0.0.1|" + port, "bob|127.0.0.1|" + port}));
}

TEST(Login, RequestsWithTooFewLinesEndTheConnection) {
  TestServer server;
  FrameClient one = server.Connect();
  SendRequest(one, "denglu.txt", {"ann"}, "denglu");
  EXPECT_TRUE(one.WaitClosed(5s));
  {
    MutexLock lock(server.state().StateLock);
    EXPECT_EQ(server.state().LoginName, "ann");  // set before the missing line failed
  }
  FrameClient none = server.Connect();
  SendRequest(none, "denglu.txt", {}, "denglu");
  EXPECT_TRUE(none.WaitClosed(5s));
}

TEST(Login, AMissingRequestFileEndsTheConnectionWithoutAReply) {
  TestServer server;
  FrameClient c = server.Connect();
  // The kind asks for a login, but the lines are stored under another name. The server has to be a
  // fresh one, as an earlier login could have left a denglu.txt in its folder to be read instead.
  c.SendLines("other.txt", {"ann", "pw"}, "a", "b", "denglu");  // stored as other.txt only
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(Passwords, NoFileButTheRequestAndReplyFilesHoldARegisteredPasswordInTheClear) {
  // Long and distinctive, so that a match in some file can't be chance, as it could be with "pw".
  const std::string password = "correct horse battery staple";
  TestServer server;
  FrameClient c = server.Connect();
  RegisterAndLogin(c, "ann", password);
  server.core().SaveAtClose();
  for (auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
    std::string name = entry.path().filename().string();
    // These four carry the request lines or their echo, so the password is expected in them.
    if (name == "zhuce.txt" || name == "zhuceok.txt" || name == "denglu.txt" ||
        name == "dengluok.txt") {
      continue;
    }
    EXPECT_EQ(server.folder().Read(name).find(password), std::string::npos) << name;
  }
}

TEST(Passwords, ALegacyPlainPasswordLogsInExactlyAndIsHashedOnItsFirstGoodLogin) {
  TestServer server(Preloaded("5\r\nbob\r\nsecret\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  EXPECT_EQ(Login(c, {"bob", "Secret"}).kind(), "dengluno");
  EXPECT_EQ(Login(c, {"bob", "secret "}).kind(), "dengluno");
  EXPECT_EQ(Login(c, {"bob", "secret"}).kind(), "dengluok");
  Expect(c);  // the name list
  // Login does not wait for a save, so the table is written here before the file is read.
  server.core().SaveAtClose();
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 5u);
  // The index is kept as loaded, though this is the only account: a login does not renumber.
  EXPECT_EQ(saved[0], "5");
  EXPECT_EQ(saved[2].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(saved[4], std::to_string(c.LocalPort()));
  // The hash still lets the same password in.
  EXPECT_EQ(Login(c, {"bob", "secret"}).kind(), "dengluok");
}

TEST(Passwords, TwoAccountsOfOneNameEachLogInWithTheirOwnPassword) {
  TestServer server(Preloaded("1\r\nann\r\none\r\n\r\n\r\n2\r\nann\r\ntwo\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  // "two" fits only the second ann, so the search must go on past the first account of that name
  // when its password does not match.
  EXPECT_EQ(Login(c, {"ann", "two"}).kind(), "dengluok");
  Expect(c);
  {
    MutexLock lock(server.state().StateLock);
    // The first ann has the same name but was not the one matched, so its port stays empty.
    EXPECT_EQ(server.state().Accounts->at(0).port, "");
    EXPECT_EQ(server.state().Accounts->at(1).port, std::to_string(c.LocalPort()));
  }
  EXPECT_EQ(Login(c, {"ann", "one"}).kind(), "dengluok");
}

TEST(Passwords, AHashInProgressDoesNotHoldUpOtherClients) {
  TestServer server;
  std::vector<FrameClient> flood;
  // All connections are made before the first request, so that the eight hashes start close
  // together.
  for (int i = 0; i < 8; ++i) flood.push_back(server.Connect());
  for (int i = 0; i < 8; ++i) {
    SendRequest(flood[i], "zhuce.txt", {"user" + std::to_string(i), "pw"}, "zhuce");
  }
  // While the hashes run, a heartbeat is still answered (the lock is not held for hashing).
  FrameClient other = server.Connect();
  other.SendFrame("xintiao.txt", "", "a", "b", "xintiao");
  EXPECT_EQ(Expect(other).header.fileName, "xintiaos.txt");
  // The flood's replies are read only now, after the heartbeat's; each name is different, so all
  // eight must succeed.
  for (auto& c : flood) EXPECT_EQ(Expect(c).kind(), "zhuceok");
}

}  // namespace
}  // namespace framechat
