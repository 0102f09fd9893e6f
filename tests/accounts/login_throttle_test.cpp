#include "accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/recording_connection.h"

namespace framechat {
namespace {

using testsupport::RecordingConnection;
using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// Three free failures per connection and five per pair, waits of 100 ms doubling to 800; two
// repeated correct logins at once per address, then one per 100 ms.
class LoginThrottleTest : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "192.0.2.1";
  static constexpr const char* kName = "bob";

  static LoginThrottle::Params Params() {
    return {.connectionFreeFailures = 3,
            .pairFreeFailures = 5,
            .base = 100ms,
            .cap = 800ms,
            .forgetAfter = 10min,
            .repeatBurst = 2,
            .repeatInterval = 100ms};
  }

  // How long an attempt made now must wait; the clock stays where it is.
  Clock::duration Ask(const Connection& c, const char* name = kName,
                      const char* address = kAddress) {
    return throttle_.Admit(&c, address, name) - now_;
  }

  // An attempt made now that fails, its wait; the clock moves to its start.
  Clock::duration Fail(const Connection& c, const char* name = kName,
                       const char* address = kAddress) {
    const Clock::duration wait = Ask(c, name, address);
    now_ += wait;
    return wait;
  }

  Clock::duration Succeed(const Connection& c, const char* name = kName,
                          const char* address = kAddress) {
    const Clock::duration wait = Ask(c, name, address);
    now_ += wait;
    throttle_.Succeeded(&c, address, name);
    return wait;
  }

  Clock::time_point now_ = Clock::time_point() + 1h;
  LoginThrottle throttle_{Params(), [this] { return now_; }};
};

TEST_F(LoginThrottleTest, AfterTheFreeFailuresEachAttemptWaitsTwiceAsLongUpToTheCap) {
  LoginThrottle::Params params = Params();
  params.pairFreeFailures = 100;
  LoginThrottle throttle(params, [this] { return now_; });
  RecordingConnection c;
  const std::vector<Clock::duration> expected = {0ms,   0ms,   0ms,   100ms, 200ms,
                                                 400ms, 800ms, 800ms, 800ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const Clock::time_point turn = throttle.Admit(&c, kAddress, kName);
    EXPECT_EQ(turn - now_, expected[i]);
    now_ = turn;
  }
  EXPECT_EQ(throttle.DelayAfter(100000, 3), 800ms);
}

TEST_F(LoginThrottleTest, AGuesserSlowerThanTheWaitWaitsForNothing) {
  RecordingConnection c;
  for (int i = 0; i < 4; ++i) Fail(c);
  now_ += 250ms;  // the wait after four failures is 200 ms
  EXPECT_EQ(Ask(c), 0ms);
}

// Forty wrong passwords sent at once are not all verified at once: each counts on arrival.
TEST_F(LoginThrottleTest, AttemptsInFlightCountBeforeTheirOutcome) {
  std::vector<std::unique_ptr<RecordingConnection>> connections;
  const std::vector<Clock::duration> expected = {0ms, 0ms, 0ms, 0ms, 0ms, 100ms, 300ms, 700ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    connections.push_back(std::make_unique<RecordingConnection>());
    EXPECT_EQ(Ask(*connections.back()), expected[i]);  // no outcome yet for any of them
  }
}

TEST_F(LoginThrottleTest, ANewConnectionForEveryGuessIsSlowedByItsPair) {
  std::vector<std::unique_ptr<RecordingConnection>> connections;
  const std::vector<Clock::duration> expected = {0ms, 0ms, 0ms, 0ms, 0ms, 100ms, 200ms, 400ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    connections.push_back(std::make_unique<RecordingConnection>());
    EXPECT_EQ(Fail(*connections.back()), expected[i]);
    throttle_.Forget(connections.back().get());  // the guesser hangs up: the pair keeps it
  }
  RecordingConnection next;
  EXPECT_EQ(Ask(next), 800ms);
}

// The victim shares the guessers' address and logs in to her own account: she has a pair of
// her own, and turns the guessers took, hung up or still waiting, are not hers.
TEST_F(LoginThrottleTest, GuessingOneAccountNeverSlowsANeighboursLoginToAnother) {
  std::vector<std::unique_ptr<RecordingConnection>> guessers;
  for (int i = 0; i < 40; ++i) {
    guessers.push_back(std::make_unique<RecordingConnection>());
    (void)Ask(*guessers.back());
    if (i % 2 == 0) throttle_.Forget(guessers.back().get());
  }
  RecordingConnection victim;
  EXPECT_EQ(Succeed(victim, "ann"), 0ms);
  RecordingConnection again;
  EXPECT_EQ(Ask(again, "ann"), 0ms);
  // The guessed account, from another address, is no business of this address's pairs.
  EXPECT_EQ(Ask(again, kName, "198.51.100.7"), 0ms);
}

TEST_F(LoginThrottleTest, ASuccessClearsItsConnectionAndItsPair) {
  RecordingConnection c;
  for (int i = 0; i < 6; ++i) Fail(c);
  EXPECT_EQ(Succeed(c), 800ms);
  // Spaced out, so that the turns of repeated logins (below) do not come into it.
  RecordingConnection other;
  for (int i = 0; i < 3; ++i) {
    now_ += 100ms;
    EXPECT_EQ(Fail(c), 0ms);
  }
  for (int i = 0; i < 2; ++i) {
    now_ += 100ms;
    EXPECT_EQ(Fail(other), 0ms);
  }
}

TEST_F(LoginThrottleTest, RepeatedCorrectLoginsToOneAccountTakeTurnsAndHoldBackNoOtherAccount) {
  RecordingConnection c;
  EXPECT_EQ(Succeed(c, "ann"), 0ms);  // a first login is no repeat
  const Clock::time_point start = now_;
  const std::vector<Clock::duration> expected = {0ms, 0ms, 100ms, 200ms, 300ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("repeat " + std::to_string(i + 1));
    RecordingConnection each;
    EXPECT_EQ(throttle_.Admit(&each, kAddress, "ann") - start, expected[i]);
    throttle_.Forget(&each);
  }
  RecordingConnection neighbour;
  EXPECT_EQ(Succeed(neighbour, "cid"), 0ms);
  EXPECT_EQ(Succeed(neighbour, "cid"), 0ms);  // a repeat, but of a pair of its own
  EXPECT_EQ(Ask(neighbour, "ann", "198.51.100.7"), 0ms);
  // Once the turns have passed, repeats are free again.
  now_ += 1s;
  EXPECT_EQ(Succeed(neighbour, "ann"), 0ms);
}

TEST_F(LoginThrottleTest, APairQuietForLongIsForgotten) {
  std::vector<std::unique_ptr<RecordingConnection>> connections;
  for (int i = 0; i < 7; ++i) {
    connections.push_back(std::make_unique<RecordingConnection>());
    Fail(*connections.back());
  }
  now_ += 10min;
  RecordingConnection fresh;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fail(fresh), 0ms);
  RecordingConnection another;
  EXPECT_EQ(Fail(another), 0ms);
  EXPECT_EQ(Fail(another), 0ms);
}

TEST_F(LoginThrottleTest, AClosedConnectionIsForgotten) {
  RecordingConnection c;
  const char* names[] = {"a", "b", "c", "d"};
  for (const char* name : names) Fail(c, name);
  EXPECT_EQ(Ask(c, "e"), 200ms);
  throttle_.Forget(&c);
  // A new connection may get the same address in memory; it starts from nothing.
  EXPECT_EQ(Ask(c, "f"), 0ms);
}

}  // namespace
}  // namespace framechat
