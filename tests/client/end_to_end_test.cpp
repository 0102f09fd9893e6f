// The real client binary against the real server on an ephemeral port: the interactive client
// on a pseudo-terminal, the one-shot commands through pipes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/notice.h"
#include "tests/client/client_process.h"
#include "tests/client/fake_server.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"

namespace framechat::testsupport {
namespace {

using Mode = ClientProcess::Mode;
using namespace std::chrono_literals;
constexpr auto npos = std::string::npos;

class ClientEndToEnd : public ::testing::Test {
 protected:
  std::vector<std::string> At(std::vector<std::string> args) {
    std::vector<std::string> all{"--host", "127.0.0.1", "--port", std::to_string(server_.port())};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  static std::string RandomBytes(std::size_t n) {
    std::mt19937 random(static_cast<unsigned>(n));
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }

  // Registers and logs in on an interactive client, typing the password at its prompt.
  static void RegisterAndLogIn(ClientProcess& user, const std::string& name,
                               const std::string& password) {
    ASSERT_TRUE(user.WaitFor("framechat> "));
    user.Type("/register " + name + "\r");
    ASSERT_TRUE(user.WaitFor("password for " + name + ": "));
    user.Type(password + "\r");
    ASSERT_TRUE(user.WaitFor("the same password again: "));
    user.Type(password + "\r");
    ASSERT_TRUE(user.WaitFor("registered"));
    user.Type("/login " + name + "\r");
    ASSERT_TRUE(user.WaitFor("password for " + name + ": "));
    user.Type(password + "\r");
    ASSERT_TRUE(user.WaitFor("logged in"));
    ASSERT_TRUE(user.WaitFor(name + "> "));
  }

  // Registers on an interactive client, which the registration leaves logged in. typed is the
  // name as typed after /register, quotes and all.
  static void Register(ClientProcess& user, const std::string& typed, const std::string& name,
                       const std::string& password) {
    ASSERT_TRUE(user.WaitFor("framechat> "));
    user.Type("/register " + typed + "\r");
    ASSERT_TRUE(user.WaitFor("password for " + name + ": "));
    user.Type(password + "\r");
    ASSERT_TRUE(user.WaitFor("the same password again: "));
    user.Type(password + "\r");
    ASSERT_TRUE(user.WaitFor("registered; this session now speaks for " + name));
    ASSERT_TRUE(user.WaitFor(name + "> "));
  }

  TestServer server_;
};

TEST_F(ClientEndToEnd, TwoUsersChatOnTerminalsWhileAThirdClientOnlyListens) {
  // The listener never logs in, yet the server sends it every chat to everyone.
  ClientProcess listener(At({"listen"}), Mode::kPipes);
  ASSERT_TRUE(server_.WaitForConnections(1));
  ClientProcess alice(At({}), Mode::kTerminal);
  ClientProcess bob(At({}), Mode::kTerminal);
  RegisterAndLogIn(alice, "alice", "alice-secret");
  RegisterAndLogIn(bob, "bob", "bob-secret");

  alice.Type("/who\r");
  ASSERT_TRUE(alice.WaitFor("online (2):"));
  ASSERT_TRUE(alice.WaitFor("alice  127.0.0.1:"));
  ASSERT_TRUE(alice.WaitFor("bob    127.0.0.1:"));
  bob.Type("/who\r");
  ASSERT_TRUE(bob.WaitFor("online (2):"));

  alice.Type("hello everyone\r");
  for (ClientProcess* p : {&alice, &bob, &listener}) {
    EXPECT_TRUE(p->WaitFor("[alice -> everyone] hello everyone"));
  }

  bob.Type("/msg alice hi alice\r");
  EXPECT_TRUE(alice.WaitFor("[bob -> alice] hi alice"));
  EXPECT_TRUE(bob.WaitFor("[bob -> alice] hi alice"));  // the echo

  alice.Type("/self note to me\r");
  EXPECT_TRUE(alice.WaitFor("[alice -> alice] note to me"));

  // A chat arrives while bob is typing: it is printed above his prompt and his half line is
  // drawn again below it, then sent whole.
  bob.Type("half");
  ASSERT_TRUE(bob.WaitFor("half"));
  alice.Type("interrupting\r");
  ASSERT_TRUE(bob.WaitFor("[alice -> everyone] interrupting"));
  EXPECT_TRUE(bob.WaitFor("bob> half"));
  bob.Type(" done\r");
  for (ClientProcess* p : {&alice, &bob, &listener}) {
    EXPECT_TRUE(p->WaitFor("[bob -> everyone] half done"));
  }

  // The server relays in order, so by now the chats to one and to oneself would have reached
  // whoever they reached.
  EXPECT_EQ(listener.output().find("hi alice"), std::string::npos);
  EXPECT_EQ(listener.output().find("note to me"), std::string::npos);
  EXPECT_EQ(bob.output().find("note to me"), std::string::npos);

  // The operator's notice, as a tick of the notice timer sends it.
  server_.folder().Write("xt.txt", "Closing at ten\r\nSave your work\r\n");
  BroadcastNotice(server_.state());
  EXPECT_TRUE(bob.WaitFor("[notice from the operator] Closing at ten\r\n    Save your work"));

  const std::string upload = RandomBytes(3 * 1024 * 1024 + 17);
  TempFolder local;
  local.Write("photo.bin", upload);
  alice.Type("/send " + (local / "photo.bin").string() + "\r");
  ASSERT_TRUE(alice.WaitFor("sent photo.bin (3145745 bytes)"));
  EXPECT_NE(alice.output().find("100%"), std::string::npos) << "no progress bar";
  EXPECT_TRUE(server_.folder().Read("photo.bin") == upload);

  alice.Type("/quit\r");
  bob.Type("/quit\r");
  EXPECT_EQ(alice.Wait(), 0);
  EXPECT_EQ(bob.Wait(), 0);
  EXPECT_EQ(alice.output().find("alice-secret"), std::string::npos);
  EXPECT_EQ(bob.output().find("bob-secret"), std::string::npos);
}

TEST_F(ClientEndToEnd, OneShotCommandsAnswerInExitCodesAndPlainOutput) {
  TempFolder local;
  const std::string upload = RandomBytes(200000);
  local.Write("notes.bin", upload);
  local.Write("zh.txt", "planted\r\n");
  local.Write("zh.txt.unread-20240102-030405", "planted\r\n");
  local.Write("framechat-server", "#!/bin/sh\n");
  const std::string accountsBefore = server_.folder().Read("zh.txt");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string out;          // expected in standard output
    std::string absent = {};  // never in standard output
    std::string err = {};     // expected in standard error
  };
  const std::string notes = (local / "notes.bin").string();
  const std::string planted = (local / "zh.txt").string();
  const std::string missing = (local / "missing.bin").string();
  const std::string keptCopy = (local / "zh.txt.unread-20240102-030405").string();
  const std::string program = (local / "framechat-server").string();
  // In order: each row may rely on the rows before it.
  const Case cases[] = {
      {"register", {"register", "carol", "--password-stdin"}, "pw-carol\n", 0, "registered\n"},
      {"register taken",
       {"register", "carol", "--password-stdin"},
       "x\n",
       1,
       "name already taken\n"},
      {"register dave", {"register", "dave", "--password-stdin"}, "pw-dave\n", 0, "registered\n"},
      {"login wrong",
       {"login", "carol", "--password-stdin"},
       "nope\n",
       1,
       "wrong name or password\n"},
      {"login", {"login", "carol", "--password-stdin"}, "pw-carol\n", 0, "logged in\n"},
      // who needs no account: it does not log in, so carol is not bound to its connection.
      {"who as carol", {"who", "--as", "carol", "--password-stdin"}, "pw-carol\n", 0, "", "carol"},
      {"who without login", {"who"}, "", 0, ""},
      {"say", {"say", "--as", "carol", "--password-stdin", "hello", "all"}, "pw-carol\n", 0, ""},
      // dave is registered but not online: nothing is sent, and no echo is shown as if it were.
      {"say to one offline",
       {"say", "--as", "carol", "--to", "dave", "--password-stdin", "psst"},
       "pw-carol\n",
       1,
       "",
       "psst",
       "framechat: dave is not online: not sent (the server keeps nothing for later, and does "
       "not say whether dave is an account at all)\n"},
      {"msg to a name that is no account",
       {"msg", "--as", "carol", "--password-stdin", "nobody-at-all", "hi"},
       "pw-carol\n",
       1,
       "",
       "hi",
       "framechat: nobody-at-all is not online: not sent"},
      {"self", {"self", "--as", "carol", "--password-stdin", "memo"}, "pw-carol\n", 0, ""},
      {"say with a wrong password",
       {"say", "--as", "carol", "--password-stdin", "x"},
       "bad\n",
       1,
       ""},
      {"ping", {"ping"}, "", 0, "; the server says: 与服务器连接成功！\n"},
      {"send", {"send", notes}, "", 0, "sent notes.bin (200000 bytes)\n"},
      {"send a refused name", {"send", planted}, "", 5, ""},
      // Refused before it is sent, not by the server ending the connection.
      {"send a kept copy's name",
       {"send", keptCopy},
       "",
       5,
       "",
       "",
       "framechat: cannot send \"zh.txt.unread-20240102-030405\": the server refuses files "
       "named \"zh.txt.unread-20240102-030405\"\n"},
      // Only the server knows its program's name: it ends the connection.
      {"send the server's program",
       {"send", program},
       "",
       3,
       "",
       "",
       ": \"framechat-server\" was not stored (the server refuses some names, such as its own "
       "program's)\n"},
      {"send a missing file",
       {"send", missing},
       "",
       5,
       "",
       "",
       "framechat: Cannot open file \"" + missing + "\". No such file or directory\n"},
      {"no password anywhere", {"login", "carol"}, "", 2, ""},
      {"unknown command",
       {"dance"},
       "",
       2,
       "",
       "",
       "framechat: unknown command \"dance\" (try framechat --help)\n"},
      {"wrong option",
       {"--verbose", "who"},
       "",
       2,
       "",
       "",
       "framechat: unknown option --verbose (try framechat --help)\n"},
      {"version", {"--version"}, "", 0, "framechat " FRAMECHAT_VERSION "\n"},
      {"say without an account", {"say", "hi"}, "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunClient(At(c.args), c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line: " << r.err;
    }
    for (const char* secret : {"pw-carol", "pw-dave"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
  }
  // A ping shows its round-trip time before the server's text.
  RunResult ping = RunClient(At({"ping"}));
  EXPECT_TRUE(ping.out.starts_with("pong in ")) << ping.out;
  EXPECT_NE(ping.out.find(" ms; the server says: "), npos) << ping.out;
  EXPECT_TRUE(server_.folder().Read("notes.bin") == upload);
  EXPECT_EQ(server_.folder().Read("zh.txt").find("planted"), std::string::npos);
  EXPECT_NE(server_.folder().Read("zh.txt"), accountsBefore) << "registrations were not saved";
}

TEST_F(ClientEndToEnd, OneShotChatsReachAListenerInTheOrderSent) {
  ClientProcess listener(At({"listen"}), Mode::kPipes);
  ASSERT_TRUE(server_.WaitForConnections(1));
  ASSERT_EQ(RunClient(At({"register", "erin", "--password-stdin"}), "pw\n").exitCode, 0);
  for (const char* text : {"first\nsecond", "third"}) {
    ASSERT_EQ(RunClient(At({"say", "--as", "erin", "--password-stdin", text}), "pw\n").exitCode, 0);
    ASSERT_EQ(RunClient(At({"self", "--as", "erin", "--password-stdin", "skip"}), "pw\n").exitCode,
              0);
  }
  // Several lines of one chat: the first beside the label, the rest indented.
  EXPECT_TRUE(listener.WaitFor("[erin -> everyone] first\n    second\n"));
  EXPECT_TRUE(listener.WaitFor("[erin -> everyone] third\n"));
  // Name lists reach the listener too. A one-shot client may log in and leave within one list's
  // wait, so the list that shows erin comes from a session that stays.
  ClientProcess erin(At({"listen", "--as", "erin", "--password-stdin"}), Mode::kPipes);
  erin.Type("pw\n");
  EXPECT_TRUE(listener.WaitFor("online (1):\n  NAME  ADDRESS\n  erin  127.0.0.1:"))
      << listener.output();
  EXPECT_EQ(listener.output().find("skip"), std::string::npos) << listener.output();
}

// Piped lines are read ahead at once; a chat right after a login must still go out as the
// account that the login is for, so the lines after a login wait for its answer.
TEST_F(ClientEndToEnd, PipedInteractiveInputWaitsForEachLoginsAnswer) {
  ASSERT_EQ(RunClient(At({"register", "kim", "--password-stdin"}), "pw\n").exitCode, 0);
  RunResult r = RunClient(At({}), "/login kim\npw\nhello\n/login kim\nwrong\n/self memo");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto loggedIn = r.out.find("logged in\n");
  const auto chat = r.out.find("[kim -> everyone] hello\n");
  const auto refused = r.out.find("wrong name or password\n");
  const auto memo = r.out.find("[kim -> kim] memo\n");  // a last line without a line end
  ASSERT_NE(memo, std::string::npos) << r.out;
  EXPECT_LT(loggedIn, chat) << r.out;
  EXPECT_LT(chat, refused) << r.out;
  EXPECT_LT(refused, memo) << r.out;

  // Input that ends while a password is asked for cancels it and ends the client.
  r = RunClient(At({}), "/login kim\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("cancelled"), std::string::npos) << r.out;
}

TEST_F(ClientEndToEnd, ASessionWhoseAccountIsTakenSaysSoWhileCommandsThatNeedNoneTakeNothing) {
  TempFolder local;
  local.Write("memo.txt", "memo");
  ClientProcess user(At({}), Mode::kTerminal);
  Register(user, "user1", "user1", "pw1");

  const std::vector<std::vector<std::string>> anonymous = {
      {"who", "--as", "user1", "--password-stdin"},
      {"ping", "--as", "user1", "--password-stdin"},
      {"send", "--as", "user1", "--password-stdin", (local / "memo.txt").string()},
  };
  for (const auto& args : anonymous) {
    SCOPED_TRACE(args[0]);
    RunResult r = RunClient(At(args), "pw1\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("password"), npos) << r.err;
  }
  user.Type("still mine\r");
  ASSERT_TRUE(user.WaitFor("[user1 -> everyone] still mine"));
  EXPECT_EQ(user.output().find("no longer speaks"), npos) << user.output();

  // A chat sent as user1 from elsewhere logs in there, which moves the account away; the
  // command says so.
  RunResult takeover = RunClient(At({"say", "--as", "user1", "--password-stdin", "hi"}), "pw1\n");
  ASSERT_EQ(takeover.exitCode, 0) << takeover.err;
  EXPECT_NE(takeover.err.find("framechat: took user1 over from the session at 127.0.0.1:"), npos)
      << takeover.err;
  EXPECT_NE(takeover.err.find("which no longer speaks for it"), npos) << takeover.err;
  ASSERT_TRUE(user.WaitFor("user1 is now logged in from 127.0.0.1:"));
  ASSERT_TRUE(user.WaitFor("; this session no longer speaks for user1"));
  ASSERT_TRUE(user.WaitFor("framechat> "));
  user.Type("anyone there?\r");
  EXPECT_TRUE(
      user.WaitFor("this session no longer speaks for user1, another connection logged in "
                   "as user1: /login user1 takes it back"));

  user.Type("/login user1\r");
  ASSERT_TRUE(user.WaitFor("password for user1: "));
  user.Type("pw1\r");
  ASSERT_TRUE(user.WaitFor("logged in"));
  ASSERT_TRUE(user.WaitFor("user1> "));
  user.Type("back again\r");
  EXPECT_TRUE(user.WaitFor("[user1 -> everyone] back again"));
  user.Type("/quit\r");
  EXPECT_EQ(user.Wait(), 0);
  EXPECT_EQ(user.output().find("pw1"), npos);
}

TEST_F(ClientEndToEnd, PresenceShowsWhoCameAndWhoLeftAndWhoShowsTheTable) {
  ClientProcess ann(At({}), Mode::kTerminal);
  Register(ann, "ann", "ann", "pw");
  // A registration pushes no list: ann learns of bob with the next one, carl's login.
  ClientProcess bob(At({}), Mode::kTerminal);
  Register(bob, "bob", "bob", "pw");
  ClientProcess carl(At({}), Mode::kTerminal);
  RegisterAndLogIn(carl, "carl", "pw");
  EXPECT_TRUE(ann.WaitFor("bob came online from 127.0.0.1:"));
  EXPECT_TRUE(ann.WaitFor("carl came online from 127.0.0.1:"));
  carl.Type("/quit\r");
  EXPECT_EQ(carl.Wait(), 0);
  EXPECT_TRUE(ann.WaitFor("carl went offline"));
  // Anonymous comings and goings change no name list: nothing to show.
  ASSERT_EQ(RunClient(At({"ping"})).exitCode, 0);
  ann.Type("/who\r");
  ASSERT_TRUE(ann.WaitFor("online (2):"));
  EXPECT_TRUE(ann.WaitFor("  ann   127.0.0.1:"));
  EXPECT_TRUE(ann.WaitFor("  bob   127.0.0.1:"));
  const std::string& shown = ann.output();
  EXPECT_EQ(shown.find("online ("), shown.rfind("online (")) << "a table without /who: " << shown;
  EXPECT_EQ(shown.find("ann came online"), npos) << "its own login is no news";
  EXPECT_EQ(shown.find("went offline"), shown.rfind("went offline")) << shown;
}

TEST_F(ClientEndToEnd, QuotesGroupWordsInEveryCommandAndARegistrationIsALogin) {
  TempFolder local;
  local.Write("my report.txt", "report");
  local.Write("say \"hi\".txt", "quoted");
  ClientProcess mary(At({}), Mode::kTerminal);
  Register(mary, "\"Mary Ann\"", "Mary Ann", "pw-m");
  mary.Type("hello after registering\r");
  ASSERT_TRUE(mary.WaitFor("[Mary Ann -> everyone] hello after registering"));

  ClientProcess quoter(At({}), Mode::kTerminal);
  Register(quoter, "say\\\"hi\\\"", "say\"hi\"", "pw-q");
  quoter.Type("/msg \"Mary Ann\" hello \"there\"\r");
  EXPECT_TRUE(mary.WaitFor("[say\"hi\" -> Mary Ann] hello there"));
  EXPECT_TRUE(quoter.WaitFor("[say\"hi\" -> Mary Ann] hello there"));

  // To a user who is not online: the client says so in one line and sends nothing, so no
  // echo reads as if it had gone out. The next line waits for that answer.
  quoter.Type("/msg ghost boo\r");
  quoter.Type("/msg \"Mary Ann\" after ghost\r");
  EXPECT_TRUE(
      quoter.WaitFor("ghost is not online: not sent (the server keeps nothing for later, "
                     "and does not say whether ghost is an account at all)"));
  EXPECT_TRUE(quoter.WaitFor("[say\"hi\" -> Mary Ann] after ghost"));
  EXPECT_EQ(quoter.output().find("-> ghost]"), npos) << quoter.output();
  EXPECT_EQ(quoter.output().find("Mary Ann is not online"), npos);

  quoter.Type("/send \"" + (local / "my report.txt").string() + "\"\r");
  EXPECT_TRUE(quoter.WaitFor("sent my report.txt (6 bytes)"));
  quoter.Type("/send \"" + local.path().string() + "/say \\\"hi\\\".txt\"\r");
  EXPECT_TRUE(quoter.WaitFor("sent say \"hi\".txt (6 bytes)"));
  EXPECT_EQ(server_.folder().Read("my report.txt"), "report");
  EXPECT_EQ(server_.folder().Read("say \"hi\".txt"), "quoted");

  // The accounts carry the names without the quotes that grouped them.
  RunResult who = RunClient(At({"who"}));
  EXPECT_NE(who.out.find("Mary Ann\t127.0.0.1\t"), npos) << who.out;
  EXPECT_NE(who.out.find("say\"hi\"\t127.0.0.1\t"), npos) << who.out;
}

// The server goes away under an open session and comes back on the same port with the same
// accounts: the client says it is offline, refuses what is typed meanwhile, reconnects and
// logs in again as the account it spoke for.
TEST_F(ClientEndToEnd, ARestartMidSessionReconnectsAndLogsInAgain) {
  const uint16_t port = server_.port();
  ClientProcess alice(At({}), Mode::kTerminal);
  Register(alice, "alice", "alice", "pw-alice");
  server_.Stop();
  ASSERT_TRUE(alice.WaitFor("framechat: the server closed the connection"));
  ASSERT_TRUE(alice.WaitFor("reconnecting to 127.0.0.1:" + std::to_string(port) + " in 1 s"));
  ASSERT_TRUE(alice.WaitFor("(offline, reconnecting; Ctrl-C stops) alice> "));
  alice.Type("typed while offline\r");
  ASSERT_TRUE(alice.WaitFor("not sent: offline, reconnecting to 127.0.0.1:")) << alice.output();

  TestServer::Options again;
  again.accountsFile = server_.folder().Read("zh.txt");
  again.configure = [port](ServerConfig& config) { config.port = port; };
  TestServer restarted(again);
  ASSERT_EQ(restarted.startError(), "");
  ClientProcess listener({"--port", std::to_string(port), "listen"}, Mode::kPipes);
  ASSERT_TRUE(alice.WaitFor("reconnected to 127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(alice.WaitFor("logged in again as alice"));
  ASSERT_TRUE(alice.WaitFor("alice> "));
  ASSERT_TRUE(restarted.WaitForConnections(2));
  alice.Type("back again\r");
  EXPECT_TRUE(alice.WaitFor("[alice -> everyone] back again"));
  EXPECT_TRUE(listener.WaitFor("[alice -> everyone] back again"));
  EXPECT_EQ(listener.output().find("typed while offline"), npos) << listener.output();
  alice.Type("/quit\r");
  EXPECT_EQ(alice.Wait(), 0);
  EXPECT_EQ(alice.output().find("pw-alice"), npos);
}

TEST_F(ClientEndToEnd, CtrlCWhileOfflineStopsReconnecting) {
  ClientProcess bob(At({}), Mode::kTerminal);
  ASSERT_TRUE(bob.WaitFor("framechat> "));
  // A server that never sent a frame is none to come back to: this one has.
  bob.Type("/ping\r");
  ASSERT_TRUE(bob.WaitFor("pong in "));
  server_.Stop();
  ASSERT_TRUE(bob.WaitFor("(offline, reconnecting; Ctrl-C stops) framechat> "));
  bob.Type("\x03");
  EXPECT_TRUE(bob.WaitFor("stopped reconnecting to 127.0.0.1:"));
  EXPECT_EQ(bob.Wait(), 3);
}

// A new password is typed twice; two that differ register nothing.
TEST_F(ClientEndToEnd, RegisteringAsksThePasswordTwice) {
  ClientProcess zed(At({}), Mode::kTerminal);
  ASSERT_TRUE(zed.WaitFor("framechat> "));
  zed.Type("/register zed\r");
  ASSERT_TRUE(zed.WaitFor("password for zed: "));
  zed.Type("one\r");
  ASSERT_TRUE(zed.WaitFor("the same password again: "));
  zed.Type("another\r");
  ASSERT_TRUE(zed.WaitFor("the two passwords differ: not registered"));
  ASSERT_TRUE(zed.WaitFor("framechat> "));
  EXPECT_EQ(RunClient(At({"register", "zed", "--password-stdin"}), "pw\n").exitCode, 0)
      << "the name was taken after all";
  zed.Type("/quit\r");
  EXPECT_EQ(zed.Wait(), 0);
  EXPECT_EQ(zed.output().find("another"), npos);
}

// The server keeps nothing for an account that is offline and does not tell it from a name
// that is no account: both are one line, nothing is sent, and no echo reads as sent.
TEST_F(ClientEndToEnd, AChatToAnOfflineOrUnknownNameIsNotSent) {
  ASSERT_EQ(RunClient(At({"register", "dora", "--password-stdin"}), "pw-d\n").exitCode, 0);
  ClientProcess eve(At({}), Mode::kTerminal);
  Register(eve, "eve", "eve", "pw-e");
  for (const char* name : {"dora", "nobody"}) {
    SCOPED_TRACE(name);
    eve.Type(std::string("/msg ") + name + " are you there\r");
    EXPECT_TRUE(eve.WaitFor(std::string(name) + " is not online: not sent"));
  }
  eve.Type("/self checked\r");
  ASSERT_TRUE(eve.WaitFor("[eve -> eve] checked"));
  EXPECT_EQ(eve.output().find("-> dora]"), npos);
  EXPECT_EQ(eve.output().find("-> nobody]"), npos);
  eve.Type("/quit\r");
  EXPECT_EQ(eve.Wait(), 0);
}

// The password is asked for on the terminal; however long typing it takes, only the wait for
// the server counts against --timeout.
TEST_F(ClientEndToEnd, TheTimeoutCountsOnlyTheWaitForTheServer) {
  ASSERT_EQ(RunClient(At({"register", "tess", "--password-stdin"}), "pw\n").exitCode, 0);
  ClientProcess slow(At({"say", "--as", "tess", "--timeout", "1", "typed slowly"}),
                     Mode::kTerminal);
  ASSERT_TRUE(slow.WaitFor("password for tess: "));
  std::this_thread::sleep_for(1500ms);
  slow.Type("pw\r");
  EXPECT_EQ(slow.Wait(), 0) << slow.output();
  EXPECT_EQ(slow.output().find("no answer"), npos) << slow.output();
}

// A stand-in server on ::1 (the real one listens on IPv4 only) that answers name requests and
// heartbeats as the real one does.
void AnswerNamesAndHeartbeats(int fd) {
  FrameParser parser;
  std::string body;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    std::string_view input(buffer, static_cast<std::size_t>(n));
    while (!input.empty()) {
      auto step = parser.Feed(input);
      body.append(step.body);
      input.remove_prefix(step.consumed);
      if (parser.state() == FrameParser::State::kBad) return;
      if (parser.state() != FrameParser::State::kComplete) continue;
      std::string reply;
      if (parser.header().kind == "name") {
        reply = EncodeExchangeFile({"v6user|::1|40000"});
        reply = BuildFrame(
            {.fileName = "namelist.txt", .from = "server", .to = "client", .kind = "name"}, reply);
      } else if (parser.header().kind == "xintiao") {
        Lines lines = DecodeExchangeFile(body);
        lines.push_back("与服务器连接成功！");
        reply = EncodeExchangeFile(lines);
        reply = BuildFrame(
            {.fileName = "xintiaos.txt", .from = "server", .to = "client", .kind = "name"}, reply);
      }
      FakeServer::SendAll(fd, reply);
      parser.Reset();
      body.clear();
    }
  }
}

TEST(ClientOverIpv6, TheInteractiveClientReachesAServerOnTheIpv6Loopback) {
  FakeServer server(AnswerNamesAndHeartbeats, AF_INET6);
  if (server.port() == 0) GTEST_SKIP() << "this host has no IPv6 loopback";
  const std::string port = std::to_string(server.port());
  ClientProcess client({"--host", "::1", "--port", port}, Mode::kTerminal);
  ASSERT_TRUE(client.WaitFor("connected to [::1]:" + port));
  client.Type("/ping\r");
  EXPECT_TRUE(client.WaitFor(" ms; the server says: 与服务器连接成功！"));
  client.Type("/who\r");
  EXPECT_TRUE(client.WaitFor("  v6user  [::1]:40000"));
  client.Type("/quit\r");
  EXPECT_EQ(client.Wait(), 0) << client.output();
}

TEST_F(ClientEndToEnd, NoServerMeansExitCodeThree) {
  const uint16_t port = server_.port();
  server_.Stop();
  RunResult r = RunClient({"--port", std::to_string(port), "ping"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("connect"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace framechat::testsupport
