#include "accounts/login_throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace framechat {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class FakeConnection : public Connection {
 public:
  FakeConnection() : Connection("192.0.2.1", 4000) {}
  void Enqueue(SharedFrame) override {}
  void Flush() override {}
  void MarkClosing() override {}
  bool IsClosing() const override { return false; }
};

// Three free failures per connection and five per address, waits of 100 ms doubling to 800.
class LoginThrottleTest : public ::testing::Test {
 protected:
  static constexpr const char* kAddress = "192.0.2.1";

  LoginThrottle::Params Params() {
    return {.connectionFreeFailures = 3,
            .addressFreeFailures = 5,
            .base = 100ms,
            .cap = 800ms,
            .forgetAfter = 10min};
  }

  // How long an attempt made now must wait, moving the clock to its start.
  Clock::duration Attempt(const Connection& c, const char* address = kAddress) {
    const Clock::time_point turn = throttle_.Admit(&c, address);
    const Clock::duration wait = turn - now_;
    now_ = std::max(now_, turn);
    return wait;
  }

  // An attempt that fails; its wait.
  Clock::duration Fail(const Connection& c, const char* address = kAddress) {
    const Clock::duration wait = Attempt(c, address);
    throttle_.Failed(&c, address);
    return wait;
  }

  Clock::time_point now_ = Clock::time_point() + 1h;
  LoginThrottle throttle_{Params(), [this] { return now_; }};
};

TEST_F(LoginThrottleTest, AfterTheFreeFailuresEachAttemptWaitsTwiceAsLongUpToTheCap) {
  LoginThrottle throttle({.addressFreeFailures = 100, .base = 100ms, .cap = 800ms},
                         [this] { return now_; });
  FakeConnection c;
  const std::vector<Clock::duration> expected = {0ms,   0ms,   0ms,   100ms, 200ms,
                                                 400ms, 800ms, 800ms, 800ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const Clock::time_point turn = throttle.Admit(&c, kAddress);
    EXPECT_EQ(turn - now_, expected[i]);
    now_ = turn + 15ms;  // the verification
    throttle.Failed(&c, kAddress);
  }
  EXPECT_EQ(throttle.DelayAfter(100000, 3), 800ms);
}

TEST_F(LoginThrottleTest, AGuesserSlowerThanTheWaitWaitsForNothing) {
  FakeConnection c;
  for (int i = 0; i < 4; ++i) Fail(c);
  now_ += 250ms;  // the wait after four failures is 200 ms
  EXPECT_EQ(Attempt(c), 0ms);
}

TEST_F(LoginThrottleTest, ASuccessClearsItsConnectionButNotTheAddress) {
  FakeConnection c;
  for (int i = 0; i < 5; ++i) Fail(c);
  EXPECT_EQ(Attempt(c), 400ms);
  throttle_.Succeeded(&c);
  // The connection starts again from nothing; the address goes on counting from five.
  EXPECT_EQ(Fail(c), 0ms);
  FakeConnection other;
  EXPECT_EQ(Attempt(other), 200ms);
}

TEST_F(LoginThrottleTest, ANewConnectionForEveryGuessIsSlowedByTheAddress) {
  std::vector<std::unique_ptr<FakeConnection>> connections;
  const std::vector<Clock::duration> expected = {0ms, 0ms, 0ms, 0ms, 0ms, 100ms, 200ms, 400ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i + 1));
    connections.push_back(std::make_unique<FakeConnection>());
    EXPECT_EQ(Fail(*connections.back()), expected[i]);
  }
  // Another address is not held back by that one.
  FakeConnection elsewhere;
  EXPECT_EQ(Attempt(elsewhere, "198.51.100.7"), 0ms);
}

TEST_F(LoginThrottleTest, AConnectionWaitingForItsOwnCountHoldsBackNoOtherConnection) {
  FakeConnection guesser;
  for (int i = 0; i < 4; ++i) Fail(guesser);
  EXPECT_EQ(throttle_.Admit(&guesser, kAddress) - now_, 200ms);
  FakeConnection other;
  EXPECT_EQ(Attempt(other), 0ms);
}

TEST_F(LoginThrottleTest, AttemptsMadeAtOnceFromAThrottledAddressTakeTurns) {
  FakeConnection first;
  for (int i = 0; i < 5; ++i) Fail(first);
  const Clock::time_point start = now_;
  FakeConnection a, b, c;
  EXPECT_EQ(throttle_.Admit(&a, kAddress) - start, 100ms);
  EXPECT_EQ(throttle_.Admit(&b, kAddress) - start, 200ms);
  EXPECT_EQ(throttle_.Admit(&c, kAddress) - start, 300ms);
}

TEST_F(LoginThrottleTest, AnAddressQuietForLongIsForgotten) {
  std::vector<std::unique_ptr<FakeConnection>> connections;
  for (int i = 0; i < 7; ++i) {
    connections.push_back(std::make_unique<FakeConnection>());
    Fail(*connections.back());
  }
  now_ += 10min;
  // Counted from nothing again: five failures are free once more.
  FakeConnection fresh;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fail(fresh), 0ms);
  FakeConnection another;
  EXPECT_EQ(Fail(another), 0ms);
}

TEST_F(LoginThrottleTest, AClosedConnectionIsForgotten) {
  FakeConnection c;
  for (int i = 0; i < 4; ++i) Fail(c);
  throttle_.Forget(&c);
  // A new connection may get the same address in memory; it starts from nothing.
  EXPECT_EQ(Attempt(c), 0ms);
}

}  // namespace
}  // namespace framechat
