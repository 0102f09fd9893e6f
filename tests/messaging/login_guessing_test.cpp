// Password guessing over real connections: refusals cost the same whether the name exists, and
// failed logins slow down without holding up anyone else.
#include <gtest/gtest.h>

#include <atomic>

#include "accounts/password_hash.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TestServer;
using Clock = std::chrono::steady_clock;

std::string Login(FrameClient& c, const std::string& name, const std::string& password) {
  SendRequest(c, "denglu.txt", {name, password}, "denglu");
  // Name list pushes for other clients coming and going may come first.
  std::string kind = Expect(c).kind();
  while (kind == "name") kind = Expect(c).kind();
  if (kind == "dengluok") Expect(c);  // the name list
  return kind;
}

// How long a login takes from its request to its reply.
Clock::duration TimedLogin(FrameClient& c, const std::string& name, const std::string& password,
                           const std::string& expected) {
  const auto start = Clock::now();
  EXPECT_EQ(Login(c, name, password), expected);
  return Clock::now() - start;
}

TestServer::Options Waits(std::chrono::milliseconds base, std::chrono::milliseconds cap) {
  TestServer::Options options;
  // A legacy account beside the ones the tests register.
  options.accountsFile = "1\r\nold\r\nplain-pw\r\n\r\n\r\n";
  options.configure = [=](ServerConfig& config) {
    config.loginDelayBase = base;
    config.loginDelayCap = cap;
  };
  return options;
}

// Counts every Argon2id hash and verification of the server it watches.
class CountingHashes : public HashObserver {
 public:
  void Hashing() override { ++count_; }
  // How many since the last call.
  int Take() { return count_.exchange(0); }

 private:
  std::atomic<int> count_{0};
};

TEST(Guessing, EveryRefusalVerifiesOneHashWhetherOrNotTheNameExists) {
  CountingHashes hashes;
  TestServer::Options options = Waits(0ms, 0ms);
  options.configure = [waits = options.configure, &hashes](ServerConfig& config) {
    waits(config);
    config.hashObserver = &hashes;
  };
  TestServer server(options);
  FrameClient c = server.Connect();
  SendRequest(c, "zhuce.txt", {"ann", "right-pw"}, "zhuce");
  ASSERT_EQ(Expect(c).kind(), "zhuceok");
  Barrier(c);
  const struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"a wrong password for a hashed account", "ann"},
      {"a wrong password for a legacy account", "old"},
      {"an unknown name", "nobody"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    (void)hashes.Take();
    EXPECT_EQ(Login(c, k.name, "wrong-pw"), "dengluno");
    EXPECT_EQ(hashes.Take(), 1);
  }
}

TEST(Guessing, AfterThreeFailuresEachFurtherAttemptOnAConnectionWaitsLonger) {
  constexpr auto kBase = 200ms;
  TestServer server(Waits(kBase, 2 * kBase));
  FrameClient c = server.Connect();
  for (int i = 0; i < 3; ++i) Login(c, "old", "wrong-pw");
  // Measured from the client, which sends a moment after the failure the wait runs from.
  constexpr auto kSlack = 50ms;
  EXPECT_GE(TimedLogin(c, "old", "wrong-pw", "dengluno"), kBase - kSlack);
  EXPECT_GE(TimedLogin(c, "old", "wrong-pw", "dengluno"), 2 * kBase - kSlack);
  EXPECT_GE(TimedLogin(c, "nobody", "wrong-pw", "dengluno"), 2 * kBase - kSlack);  // the cap
  // The right password still gets in, after its wait.
  EXPECT_GE(TimedLogin(c, "old", "plain-pw", "dengluok"), 2 * kBase - kSlack);
}

TEST(Guessing, ANewConnectionForEveryGuessIsSlowedByItsAddress) {
  constexpr auto kBase = 200ms;
  TestServer server(Waits(kBase, kBase));
  for (int i = 0; i < 10; ++i) {
    FrameClient c = server.Connect();
    Login(c, "old", "wrong-pw");
  }
  FrameClient next = server.Connect();
  EXPECT_GE(TimedLogin(next, "old", "wrong-pw", "dengluno"), kBase - 50ms);
}

TEST(Guessing, AConnectionWaitingForItsTurnHoldsUpNobodyElse) {
  // One network thread: a turn waited for by a sleeping thread would hold up everyone.
  TestServer::Options options = Waits(3s, 3s);
  options.configure = [waits = options.configure](ServerConfig& config) {
    waits(config);
    config.threads = 1;
  };
  TestServer server(options);
  FrameClient guesser = server.Connect();
  for (int i = 0; i < 3; ++i) Login(guesser, "old", "wrong-pw");
  SendRequest(guesser, "denglu.txt", {"old", "wrong-pw"}, "denglu");  // waits its turn

  // Another client of the same address is served meanwhile: frames, a registration and a login.
  FrameClient other = server.Connect();
  Barrier(other);
  SendRequest(other, "zhuce.txt", {"bob", "bob-pw"}, "zhuce");
  EXPECT_EQ(Expect(other).kind(), "zhuceok");
  EXPECT_EQ(Login(other, "bob", "bob-pw"), "dengluok");
  // The guesser's reply is still to come (it gets the name list push first).
  auto early = guesser.Receive(0ms);
  while (early && early->kind() == "name") early = guesser.Receive(0ms);
  EXPECT_FALSE(early) << early->kind();

  // Stopping does not wait for the turn either.
  const auto start = Clock::now();
  server.Stop();
  EXPECT_LT(Clock::now() - start, 2s);
}


// A guess counts when it arrives, so hanging up frees nothing: the next connection for the same
// account from the same address gets its turn after the hung-up guess's, as if it had been
// answered. (Lower bounds only: a slow machine makes the waits longer, never shorter.)
TEST(Guessing, HangingUpWhileWaitingFreesNoPenalty) {
  constexpr auto kBase = 300ms;
  TestServer server(Waits(kBase, kBase));
  for (int i = 0; i < 10; ++i) {
    FrameClient c = server.Connect();
    Login(c, "old", "wrong-pw");
  }
  const auto tenth = Clock::now();
  ASSERT_TRUE(server.WaitForConnections(0, 10s));
  {
    FrameClient c = server.Connect();
    ASSERT_TRUE(server.WaitForConnections(1, 10s));
    SendRequest(c, "denglu.txt", {"old", "wrong-pw"}, "denglu");  // waits kBase
    c.Close();  // a plain close: the request before it is still read
  }
  // Gone from the registry only once its request has been taken (and counted).
  ASSERT_TRUE(server.WaitForConnections(0, 10s));
  FrameClient next = server.Connect();
  EXPECT_EQ(Login(next, "old", "wrong-pw"), "dengluno");
  EXPECT_GE(Clock::now() - tenth, 2 * kBase - 50ms);
}

}  // namespace
}  // namespace framechat
