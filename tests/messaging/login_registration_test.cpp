// Registration and login over real connections, and what they leave in the accounts file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "accounts/password_hash.h"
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

Lines AccountsFileLines(TestServer& server) {
  return ReadExchangeFile(server.folder() / "zh.txt");
}

// The text is written as the raw file, CRLF line ends included. The two empty lines that close a
// record are its address and port, so a preloaded account starts with neither.
TestServer::Options Preloaded(const std::string& accounts) {
  TestServer::Options options;
  options.accountsFile = accounts;
  return options;
}

// The accounts file is saved before zhuceok goes out: once the reply is here, so is the file.
Frame Register(FrameClient& c, const Lines& lines) {
  SendRequest(c, "zhuce.txt", lines, "zhuce");
  return Expect(c);
}

// Takes only the reply. After a dengluok the pushed name list is still waiting on the client, so a
// caller that goes on using the connection has to take it off with another Expect first.
Frame Login(FrameClient& c, const Lines& lines) {
  SendRequest(c, "denglu.txt", lines, "denglu");
  return Expect(c);
}

TEST(Registration, TheReplyCarriesTheRequestLinesAndTheFileIsRewrittenAtOnce) {
  TestServer server;
  FrameClient c = server.Connect();
  Frame reply = Register(c, {"ann", "pw", "extra line"});
  // The second header field is filled in from the reply itself, so this compares the other four:
  // file name, sender, receiver and kind.
  EXPECT_EQ(reply.fields, (HeaderFields{"zhuceok.txt", reply.fields[1], "server", "client",
                                        "zhuceok"}));
  EXPECT_EQ(reply.lines(), (Lines{"ann", "pw", "extra line"}));
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[0], "1");
  EXPECT_EQ(saved[1], "ann");
  // rfind with position 0 can match only at the very start, which makes this a prefix test: the
  // stored password is a hash, not "pw".
  EXPECT_EQ(saved[2].rfind("$argon2id$", 0), 0u);
  // Registering also records where the account is: the address and port saved are those of the
  // connection that sent the request.
  EXPECT_EQ(saved[3], "127.0.0.1");
  EXPECT_EQ(saved[4], std::to_string(c.LocalPort()));
  // A registration pushes no name list.
  EXPECT_TRUE(NothingArrives(c));
}

TEST(Registration, TheIndexIsTheNumberOfAccountsPlusOneWhateverIndexesExist) {
  TestServer server(Preloaded("1\r\na\r\np\r\n\r\n\r\n2\r\nb\r\np\r\n\r\n\r\n7\r\nc\r\np\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  ASSERT_EQ(Register(c, {"d", "pw"}).kind(), "zhuceok");
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 20u);
  EXPECT_EQ(saved[15], "4");
  EXPECT_EQ(saved[16], "d");
}

TEST(Registration, NamesAreComparedExactlyButForWhiteSpaceAtTheEnds) {
  // The rows run in order against one server and build on each other. "Ann" is accepted because
  // case counts, while "ann " and " ann" lose their spaces and meet the preloaded name. The empty
  // name is free the first time and taken the second.
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"ann", "zhuceno"}, {"Ann", "zhuceok"}, {"ann ", "zhuceno"}, {" ann", "zhuceno"},
      {"", "zhuceok"},    {"", "zhuceno"},    {"ann", "zhuceno"},
  };
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("'") + k.name + "'");
    EXPECT_EQ(Register(c, {k.name, "pw"}).kind(), k.kind);
  }
  // Three accounts of five lines each: the preloaded "ann", then "Ann" and the empty name. The
  // four refusals added nothing.
  EXPECT_EQ(AccountsFileLines(server).size(), 15u);
}

TEST(Registration, ATakenNameChangesNeitherTheTableNorTheFile) {
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  // The raw bytes are kept rather than the parsed lines, so a rewrite that changed only the
  // encoding or the line ends would show as well.
  std::string before = server.folder().Read("zh.txt");
  FrameClient c = server.Connect();
  Frame reply = Register(c, {"ann", "new"});
  EXPECT_EQ(reply.kind(), "zhuceno");
  EXPECT_EQ(reply.header.fileName, "zhuceno.txt");
  EXPECT_EQ(reply.lines(), (Lines{"ann", "new"}));
  EXPECT_EQ(server.folder().Read("zh.txt"), before);
}

// The name is judged before the password line is needed. A taken name gets its refusal even
// without that line; a free one cannot be registered without it, so the connection is closed with
// no reply expected.
TEST(Registration, ARequestOfOneLineIsRefusedWhenTakenAndEndsTheConnectionWhenFree) {
  TestServer server(Preloaded("1\r\nann\r\nold\r\n\r\n\r\n"));
  FrameClient taken = server.Connect();
  EXPECT_EQ(Register(taken, {"ann"}).kind(), "zhuceno");
  FrameClient free = server.Connect();
  SendRequest(free, "zhuce.txt", {"bob"}, "zhuce");
  EXPECT_TRUE(free.WaitClosed(5s));
  MutexLock lock(server.state().StateLock);
  // Only the preloaded account is left: the cut-off request did not leave a half-made "bob"
  // behind.
  EXPECT_EQ(server.state().Accounts->size(), 1u);
}

TEST(Registration, TwoClientsRegisteringOneNameAtOnceGetOneAccount) {
  for (int round = 0; round < 5; ++round) {
    TestServer server;
    FrameClient a = server.Connect(), b = server.Connect();
    SendRequest(a, "zhuce.txt", {"same", "pa"}, "zhuce");
    SendRequest(b, "zhuce.txt", {"same", "pb"}, "zhuce");
    // Either client may win the race, so the two replies are compared as an unordered pair.
    // Repeating the round on fresh servers gives the requests several chances to interleave
    // differently.
    std::multiset<std::string> kinds{Expect(a).kind(), Expect(b).kind()};
    EXPECT_EQ(kinds, (std::multiset<std::string>{"zhuceno", "zhuceok"}));
    EXPECT_EQ(AccountsFileLines(server).size(), 5u);
  }
}

// Saves run without the lock and one write may serve several registrations: none of them may
// be lost, and an older copy of the table never replaces a newer one.
TEST(Registration, ManyAtOnceAllReachTheAccountsFile) {
  TestServer server;
  std::vector<FrameClient> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(server.Connect());
  for (int i = 0; i < 12; ++i) {
    SendRequest(clients[i], "zhuce.txt", {"user" + std::to_string(i), "pw"}, "zhuce");
  }
  // The file may be read only after all twelve replies are in. Each zhuceok follows a save that
  // holds its account, so by then none can still be on its way to the disk.
  for (auto& c : clients) EXPECT_EQ(Expect(c).kind(), "zhuceok");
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
  // Wrong case, a trailing space, nothing at all and a mere prefix. Unlike names, passwords are
  // not trimmed, so "pw " must fail.
  for (const char* wrong : {"PW", "pw ", "", "p"}) {
    SCOPED_TRACE(wrong);
    Frame reply = Login(other, {"ann", wrong});
    EXPECT_EQ(reply.kind(), "dengluno");
    EXPECT_EQ(reply.header.fileName, "dengluno.txt");
    EXPECT_EQ(reply.lines(), (Lines{"ann", wrong}));
  }
  EXPECT_TRUE(NothingArrives(owner));
  MutexLock lock(server.state().StateLock);
  EXPECT_EQ(server.state().Accounts->at(0).port, std::to_string(owner.LocalPort()));
  ASSERT_NE(server.state().Accounts->at(0).boundTo, nullptr);
  // The port the server sees as the peer's is the client's local port, which is how a test tells
  // which connection an account is bound to.
  EXPECT_EQ(server.state().Accounts->at(0).boundTo->PeerPort(), owner.LocalPort());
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
  // The entry must carry the second connection's port. The account was registered from the first,
  // so the old port here would mean that the binding had not moved.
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
  // Both entries end in the same port, as the second login does not unbind the account of the
  // first.
  EXPECT_EQ(Expect(c).lines(), (Lines{"ann|127.0.0.1|" + port, "bob|127.0.0.1|" + port}));
}

TEST(Login, RequestsWithTooFewLinesEndTheConnectionAndBindNothing) {
  TestServer server;
  FrameClient owner = server.Connect();
  ASSERT_EQ(Register(owner, {"ann", "pw"}).kind(), "zhuceok");
  for (const Lines& lines : {Lines{"ann"}, Lines{}}) {
    SCOPED_TRACE(lines.size());
    FrameClient cut = server.Connect();
    SendRequest(cut, "denglu.txt", lines, "denglu");
    EXPECT_TRUE(cut.WaitClosed(5s));
    // Waits until only the owner's connection is left, so that the list asked for next is built
    // after the cut connection has gone.
    ASSERT_TRUE(server.WaitForConnections(1));
    // The closed connection spoke for nobody: nothing is pushed, and ann is still where she
    // registered.
    SendRequest(owner, "name.txt", {}, "name");
    EXPECT_EQ(Expect(owner).lines(), Lines{"ann|127.0.0.1|" + std::to_string(owner.LocalPort())});
  }
}

TEST(Passwords, NoFileHoldsARegisteredPasswordInTheClear) {
  const std::string password = "correct horse battery staple";
  TestServer server;
  FrameClient c = server.Connect();
  RegisterAndLogin(c, "ann", password);
  // Saves as at shutdown, so the search also covers what is written then and not just what
  // registration and login left on disk.
  server.core().SaveAtClose();
  // Looks through the whole folder rather than zh.txt alone, so the password turning up in some
  // other file would fail the test too.
  for (auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(server.folder().Read(name).find(password), std::string::npos) << name;
  }
}

TEST(Passwords, ALegacyPlainPasswordLogsInExactlyAndIsHashedOnItsFirstGoodLogin) {
  TestServer server(Preloaded("5\r\nbob\r\nsecret\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  // The refusals have to come before the good login: they test the comparison with the plain
  // stored password, which that login replaces by a hash.
  EXPECT_EQ(Login(c, {"bob", "Secret"}).kind(), "dengluno");
  EXPECT_EQ(Login(c, {"bob", "secret "}).kind(), "dengluno");
  EXPECT_EQ(Login(c, {"bob", "secret"}).kind(), "dengluok");
  Expect(c);  // the name list
  server.core().SaveAtClose();
  Lines saved = AccountsFileLines(server);
  ASSERT_EQ(saved.size(), 5u);
  // The record keeps its preloaded index 5; hashing the password does not renumber the account.
  EXPECT_EQ(saved[0], "5");
  EXPECT_EQ(saved[2].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(saved[4], std::to_string(c.LocalPort()));
  // The hash still lets the same password in.
  EXPECT_EQ(Login(c, {"bob", "secret"}).kind(), "dengluok");
}

TEST(Passwords, TwoAccountsOfOneNameEachLogInWithTheirOwnPassword) {
  TestServer server(Preloaded("1\r\nann\r\none\r\n\r\n\r\n2\r\nann\r\ntwo\r\n\r\n\r\n"));
  FrameClient c = server.Connect();
  // "two" does not fit the first "ann", so the login has to go on to the second record. The empty
  // port at 0 below shows that the binding went to the record whose password matched, not to the
  // first of that name.
  EXPECT_EQ(Login(c, {"ann", "two"}).kind(), "dengluok");
  Expect(c);
  {
    MutexLock lock(server.state().StateLock);
    EXPECT_EQ(server.state().Accounts->at(0).port, "");
    EXPECT_EQ(server.state().Accounts->at(1).port, std::to_string(c.LocalPort()));
  }
  EXPECT_EQ(Login(c, {"ann", "one"}).kind(), "dengluok");
}

// Holds every password hash and verify of the server it watches inside the hashing while it
// is shut. Given to the server before it starts, it outlives the server: no hash can still be
// leaving it when it goes.
class HashGate : public HashObserver {
 public:
  // Shuts the gate for its scope, and opens it again on every way out.
  class Shut {
   public:
    explicit Shut(HashGate& gate) : gate_(gate) { gate_.SetOpen(false); }
    ~Shut() { gate_.SetOpen(true); }
    Shut(const Shut&) = delete;
    Shut& operator=(const Shut&) = delete;

   private:
    HashGate& gate_;
  };

  void Hashing() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    changed_.notify_all();
  }

  // True once a hash is held inside; false when none arrives within the guard.
  bool WaitForOneInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return inside_ > 0; });
  }

 private:
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = true;
};

TestServer::Options Watched(HashGate& gate, unsigned threads = 0) {
  TestServer::Options options;
  options.configure = [&gate, threads](ServerConfig& config) {
    config.threads = threads;
    config.hashObserver = &gate;
  };
  return options;
}

// A hash held open must not hold the server: if hashing kept the lock, or the one network
// thread the server has here, the heartbeat below would never be answered.
TEST(Passwords, AHashInProgressDoesNotHoldUpOtherClients) {
  struct Case {
    const char* name;
    const char* file;
    const char* kind;
    const char* answer;
  } cases[] = {
      {"a registration's hash", "zhuce.txt", "zhuce", "zhuceok"},
      {"a login's verify", "denglu.txt", "denglu", "dengluok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HashGate gate;
    TestServer server(Watched(gate, 1));
    FrameClient hashing = server.Connect();
    if (std::string(k.kind) == "denglu") {
      ASSERT_EQ(Register(hashing, {"ann", "pw"}).kind(), "zhuceok");
    }
    FrameClient other = server.Connect();
    {
      HashGate::Shut shut(gate);
      SendRequest(hashing, k.file, {"ann", "pw"}, k.kind);
      ASSERT_TRUE(gate.WaitForOneInside());
      other.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"}, "");
      EXPECT_EQ(Expect(other).header.fileName, "xintiaos.txt");
      EXPECT_TRUE(NothingArrives(hashing, 50ms));
    }
    EXPECT_EQ(Expect(hashing).kind(), k.answer);
  }
}

// A password verified with the lock released binds only the record it was verified against:
// a record taken back meanwhile (a registration whose save failed) and a new record of the
// same name, perhaps in the same memory, is another account.
TEST(Passwords, ALoginVerifiedAgainstARecordTakenBackMeanwhileBindsNoOtherRecord) {
  HashGate gate;
  TestServer server(Watched(gate));
  FrameClient owner = server.Connect();
  ASSERT_EQ(Register(owner, {"ann", "old"}).kind(), "zhuceok");
  const std::string newHash = HashPassword("new");
  FrameClient guesser = server.Connect();
  {
    HashGate::Shut shut(gate);
    SendRequest(guesser, "denglu.txt", {"ann", "old"}, "denglu");
    ASSERT_TRUE(gate.WaitForOneInside());
    MutexLock lock(server.state().StateLock);
    AccountTable& table = *server.state().Accounts;
    const uint64_t oldSerial = table.at(0).serial;
    table.Remove(table.at(0));
    Account& added =
        table.Append({.index = 1, .name = "ann", .pwd = newHash, .ip = "", .port = ""});
    EXPECT_NE(added.serial, oldSerial);
  }
  EXPECT_EQ(Expect(guesser).kind(), "dengluno");
  MutexLock lock(server.state().StateLock);
  EXPECT_EQ(server.state().Accounts->at(0).boundTo, nullptr);
  EXPECT_EQ(server.state().Accounts->at(0).pwd, newHash);
}

}  // namespace
}  // namespace framechat
