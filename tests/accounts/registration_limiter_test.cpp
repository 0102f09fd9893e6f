/*
 * Checks the registration allowance of each address by counting how many tries succeed while a
 * hand-set clock stands still or jumps, so nothing here sleeps.
 */
#include "accounts/registration_limiter.h"

#include <gtest/gtest.h>

namespace framechat {
namespace {

using namespace std::chrono_literals;
using Clock = RegistrationLimiter::Clock;

class RegistrationLimiterTest : public ::testing::Test {
 protected:
  int Taken(RegistrationLimiter& limiter, const std::string& address, int tries) {
    int taken = 0;
    for (int i = 0; i < tries; ++i) taken += limiter.TryTake(address) ? 1 : 0;
    return taken;
  }
  Clock::time_point now_ = Clock::time_point() + 1h;
  // Reads now_ at each call, so a test moves the limiter's time just by changing the field.
  std::function<Clock::time_point()> clock_ = [this] { return now_; };
};

TEST_F(RegistrationLimiterTest, AnAddressGetsAMinutesWorthAtOnceThenItsRate) {
  RegistrationLimiter limiter(60, clock_);
  EXPECT_EQ(Taken(limiter, "192.0.2.1", 100), 60);
  now_ += 10s;
  // 60 a minute is one a second, so 10 seconds bring back 10.
  EXPECT_EQ(Taken(limiter, "192.0.2.1", 100), 10);
  // Another address has an allowance of its own.
  EXPECT_EQ(Taken(limiter, "198.51.100.7", 100), 60);
  // A long pause refills no more than a minute's worth.
  now_ += 1h;
  EXPECT_EQ(Taken(limiter, "192.0.2.1", 100), 60);
}

TEST_F(RegistrationLimiterTest, ZeroMeansNoLimit) {
  RegistrationLimiter limiter(0, clock_);
  EXPECT_EQ(Taken(limiter, "192.0.2.1", 100000), 100000);
}

TEST_F(RegistrationLimiterTest, ManyAddressesAreForgottenOnceFullAgainWithoutLosingAnyCount) {
  RegistrationLimiter limiter(2, clock_);
  EXPECT_EQ(Taken(limiter, "busy", 5), 2);
  for (int i = 0; i < 5000; ++i) limiter.TryTake("10.0." + std::to_string(i));
  // The clock has not moved, so "busy" is still at zero; dropping its entry among the 5000 others
  // would hand it 2 new tries.
  EXPECT_EQ(Taken(limiter, "busy", 5), 0);
}

}  // namespace
}  // namespace framechat
