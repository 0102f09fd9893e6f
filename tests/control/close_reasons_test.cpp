// Why each connection ended, as the operator's counters and log tell it, and the control
// commands on a real server without its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "accounts/password_hash.h"
#include "control/control_commands.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::TestServer;

// Runs a real server inside the test process and drives it two ways: through client connections,
// and through control commands that work directly on the server's shared state. Outcomes are read
// from the close counters, the replies and the list of account names. A close may be counted a
// little after the client acts, so the tests poll a counter unless the server has already stopped.
// The last test also hooks into password hashing, to change an account in the middle of a login.
uint64_t Closes(TestServer& server, CloseReason reason) {
  return server.state().counters.closes[static_cast<int>(reason)].load();
}

// Waits until a close of reason has been counted; false when none comes.
bool WaitForClose(TestServer& server, CloseReason reason, uint64_t before) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The caller has to read before ahead of causing the close. Read afterwards, it could already
    // include that close, and this wait would run out its ten seconds.
    if (Closes(server, reason) > before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(CloseReasons, EachWayAConnectionEndsIsCountedUnderItsReason) {
  // 1048577 is 1 MiB (1048576) plus one byte, and no body follows it: the header's count alone
  // settles the reason. In the last case the header promises 10 bytes and only 3 arrive before the
  // end.
  const struct {
    const char* name;
    std::string bytes;  // sent, then the client closes its side
    CloseReason reason;
  } cases[] = {
      {"nothing sent", "", CloseReason::kPeerClosed},
      {"a whole frame, then the end", "x.txt|0|a|b|xintiao\r\n", CloseReason::kPeerClosed},
      {"a header longer than the limit", std::string(20000, 'a'), CloseReason::kMalformedHeader},
      {"a byte count that is no number", "x.txt|five|a|b|xintiao\r\n", CloseReason::kMalformedHeader},
      {"a request over 1 MiB", "zhuce.txt|1048577|a|b|zhuce\r\n", CloseReason::kRequestTooLarge},
      {"a header without its end", "x.txt|0|a", CloseReason::kHalfSentFrame},
      {"a body cut short", "x.txt|10|a|b|xintiao\r\nabc", CloseReason::kHalfSentFrame},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server takes all the cases and some reasons come up twice, so each case measures from
    // its own starting count rather than from zero.
    const uint64_t before = Closes(server, c.reason);
    Fd fd = testsupport::ConnectRaw(server.port());
    ASSERT_TRUE(fd);
    if (!c.bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a connection the server has already closed return an error;
      // a SIGPIPE would end the whole test process.
      ASSERT_EQ(::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
    }
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(WaitForClose(server, c.reason, before)) << CloseReasonText(c.reason);
  }
}

TEST(CloseReasons, KickedAndStoppingConnectionsSaySo) {
  TestServer server;
  control::ControlCommands commands(server.state(), nullptr);
  FrameClient kicked = server.Connect();
  FrameClient staying = server.Connect();
  // A connect can finish in the kernel before the server has accepted it. Without this wait the
  // kick could come before its target is known.
  ASSERT_TRUE(server.WaitForConnections(2));
  // The client's local port is the peer port the server sees, so this names exactly one of the two
  // connections.
  const std::string target = "127.0.0.1:" + std::to_string(kicked.LocalPort());
  const control::Reply reply = commands.Run({false, "kick", {target}});
  EXPECT_EQ(reply.status, control::Status::kOk) << reply.message;
  EXPECT_TRUE(kicked.WaitClosed(10s));
  EXPECT_TRUE(WaitForClose(server, CloseReason::kKicked, 0));
  // The kicked connection has been counted as closed by now, so the same target no longer matches
  // anything.
  EXPECT_EQ(commands.Run({false, "kick", {target}}).status, control::Status::kRefused);
  server.Stop();
  EXPECT_EQ(Closes(server, CloseReason::kServerStopping), 1u);
  // Both clients are still in scope and have not closed their side, so a count here would mean
  // that a kick or the stop was booked under the wrong reason.
  EXPECT_EQ(Closes(server, CloseReason::kPeerClosed), 0u);
}

TEST(ControlCommands, UnknownCommandsAndWrongArgumentsAreRefusedAndChangeNothing) {
  TestServer server;
  control::ControlCommands commands(server.state(), nullptr);
  // The list mixes an unknown command, wrong numbers of arguments, and well-formed commands that
  // name an account nobody has.
  const control::Request requests[] = {
      {false, "frobnicate", {}},     {false, "status", {"extra"}}, {false, "adduser", {"ann"}},
      {false, "deluser", {}},        {false, "kick", {}},          {false, "reload", {}},
      {false, "deluser", {"ghost"}}, {false, "passwd", {"ghost", "pw"}},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.command);
    EXPECT_NE(commands.Run(r).status, control::Status::kOk);
  }
  EXPECT_EQ(server.folder().Read("zh.txt"), "");
}

}  // namespace
}  // namespace framechat

namespace framechat {
namespace {

// Joins the second cell of each row, with a space after each name, as in "ann bo cy ". The at()
// calls throw on a table of another shape, which fails the test instead of reading out of bounds.
std::string AccountNames(control::ControlCommands& commands) {
  const control::Reply r = commands.Run({false, "accounts", {}});
  std::string names;
  for (const auto& row : r.tables.at(0).rows) names += row.at(1).text + " ";
  return names;
}

TEST(ControlCommands, AChangeWhoseSaveFailsIsTakenBackWhole) {
  TestServer::Options options;
  options.accountsFile = EncodeExchangeFile({"1", "ann", "pw-ann", "", "", "2", "bo", "pw-bo", "", "",
                                             "3", "cy", "pw-cy", "", ""});
  TestServer server(options);
  control::ControlCommands commands(server.state(), nullptr);
  // bo stays logged in, so the failing deluser below is tried on an account in use.
  FrameClient bo = server.Connect();
  testsupport::SendRequest(bo, "denglu.txt", {"bo", "pw-bo"}, "denglu");
  ASSERT_EQ(testsupport::Expect(bo).kind(), "dengluok");
  // Nothing can be renamed over a folder that holds a file: every save fails.
  std::filesystem::remove(server.folder() / "zh.txt");
  std::filesystem::create_directory(server.folder() / "zh.txt");
  server.folder().Write("zh.txt/keep", "x");

  const control::Request changes[] = {
      {false, "adduser", {"dee", "pw"}},
      {false, "passwd", {"ann", "new"}},
      {false, "deluser", {"bo"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.command);
    EXPECT_EQ(commands.Run(change).status, control::Status::kFailed);
    // The same three names after each change show that dee was taken out again and bo put back. A
    // password does not show here, which is why the logins below check ann's.
    EXPECT_EQ(AccountNames(commands), "ann bo cy ");
  }
  // The old password still logs in; the new one never reached the disk.
  FrameClient ann = server.Connect();
  // Name lists pushed to the connection may come before either reply.
  auto loginReply = [&ann] {
    Frame reply = testsupport::Expect(ann);
    while (reply.kind() == "name") reply = testsupport::Expect(ann);
    return reply.kind();
  };
  testsupport::SendRequest(ann, "denglu.txt", {"ann", "new"}, "denglu");
  EXPECT_EQ(loginReply(), "dengluno");
  testsupport::SendRequest(ann, "denglu.txt", {"ann", "pw-ann"}, "denglu");
  EXPECT_EQ(loginReply(), "dengluok");
}

}  // namespace
}  // namespace framechat

namespace framechat {
namespace {

// Puts hash in place as ann's password, once, in the middle of a login's hashing.
class ChangeAnnsPasswordOnce : public HashObserver {
 public:
  explicit ChangeAnnsPasswordOnce(std::string hash) : hash_(std::move(hash)) {}
  void Hashing() override {
    // exchange returns the earlier value, so only the first call goes on. Later hashing leaves the
    // account alone.
    if (fired_.exchange(true)) return;
    ServerState* state = state_.load();
    // Taken here because other threads use the accounts too; the hook therefore relies on its
    // caller not holding StateLock.
    MutexLock lock(state->StateLock);
    for (Account* a : state->Accounts->AllNamed("ann")) a->pwd = hash_;
  }
  // Call this before the first login. The observer goes into the configuration before the server
  // exists, and until this call state_ is null.
  void Watch(ServerState& state) { state_ = &state; }
  bool fired() const { return fired_; }

 private:
  const std::string hash_;
  std::atomic<ServerState*> state_{nullptr};
  std::atomic<bool> fired_{false};
};

TEST(ControlCommands, APasswordChangedWhileALoginIsVerifiedIsCheckedAgain) {
  // Hashed before any server has the observer, so this does not use up the one shot. Declared
  // ahead of the server, the observer also outlives it.
  ChangeAnnsPasswordOnce change(HashPassword("new"));
  TestServer::Options options;
  // A plain password: its login verifies it, then hashes it with the lock released.
  options.accountsFile = EncodeExchangeFile({"1", "ann", "old", "", ""});
  options.configure = [&change](ServerConfig& config) { config.hashObserver = &change; };
  TestServer server(options);
  change.Watch(server.state());
  FrameClient client = server.Connect();
  testsupport::SendRequest(client, "denglu.txt", {"ann", "old"}, "denglu");
  const std::string reply = testsupport::Expect(client).kind();
  // Without this check, a refusal for some other reason could pass for the second verification.
  EXPECT_TRUE(change.fired());
  // The password changed after "old" was verified: "old" no longer logs in.
  EXPECT_EQ(reply, "dengluno");
  testsupport::SendRequest(client, "denglu.txt", {"ann", "new"}, "denglu");
  Frame again = testsupport::Expect(client);
  while (again.kind() == "name") again = testsupport::Expect(client);
  EXPECT_EQ(again.kind(), "dengluok");
}

}  // namespace
}  // namespace framechat
