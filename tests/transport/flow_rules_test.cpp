// The pure pieces of the rules that keep one client from exhausting the server: the sender's
// token bucket and the accounting of the clients' memory budget.
#include <gtest/gtest.h>

#include <vector>

#include "transport/client_memory_budget.h"
#include "transport/token_bucket.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, ASenderWaitsOnlyForWhatItTookBeyondItsBurstAndRate) {
  const auto t0 = TokenBucket::Clock::time_point{} + 1h;
  const struct {
    const char* name;
    uint64_t rate, burst;
    std::vector<std::pair<std::chrono::milliseconds, uint64_t>> takes;  // at, bytes
    std::chrono::milliseconds lastWait;  // after the last take
  } cases[] = {
      {"within the burst", 1000, 5000, {{0ms, 2000}, {0ms, 3000}}, 0ms},
      {"one byte past the burst", 1000, 5000, {{0ms, 5001}}, 1ms},
      {"a frame larger than the burst is a debt", 1000, 1000, {{0ms, 3000}}, 2000ms},
      {"time refills", 1000, 1000, {{0ms, 1000}, {500ms, 1000}}, 500ms},
      {"refill stops at the burst", 1000, 1000, {{0ms, 1000}, {10000ms, 2000}}, 1000ms},
      {"a debt is paid before tokens come again", 1000, 1000, {{0ms, 3000}, {1000ms, 0}}, 1000ms},
      {"rate 0 never waits", 0, 0, {{0ms, uint64_t{1} << 40}}, 0ms},
  };
  for (const auto& c : cases) {
    TokenBucket bucket(c.rate, c.burst);
    std::chrono::nanoseconds wait{};
    for (const auto& [at, bytes] : c.takes) wait = bucket.Take(bytes, t0 + at);
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(wait), c.lastWait) << c.name;
  }
}

class FakeHolder : public MemoryHolder {
 public:
  explicit FakeHolder(ClientMemoryBudget& budget) : budget_(budget) { budget.Register(*this); }
  ~FakeHolder() override { budget_.Unregister(*this); }
  int closed = 0;

 protected:
  void CloseForMemory() override {
    ++closed;
    budget_.Release(*this);
  }

 private:
  ClientMemoryBudget& budget_;
};

TEST(ClientMemoryBudget, CountsWhatEachHoldsNowAndForgetsWhatEndedHeld) {
  ClientMemoryBudget budget(0);
  auto a = std::make_unique<FakeHolder>(budget);
  FakeHolder b(budget);
  EXPECT_FALSE(budget.Set(*a, 700));
  budget.Set(b, 300);
  budget.Set(*a, 200);  // what a holds now, not what it ever took
  EXPECT_EQ(budget.total(), 500u);
  EXPECT_EQ(budget.peak(), 1000u);
  a.reset();
  EXPECT_EQ(budget.total(), 300u);
  budget.Release(b);
  budget.Set(b, 999);  // after its end nothing more counts
  EXPECT_EQ(budget.total(), 0u);
}

TEST(ClientMemoryBudget, PastTheLimitTheLargestHoldersAreClosedUntilTheRestFits) {
  ClientMemoryBudget budget(1000);
  FakeHolder small(budget), middle(budget), large(budget);
  budget.Set(small, 100);
  budget.Set(middle, 400);
  EXPECT_FALSE(budget.Over());
  EXPECT_TRUE(budget.Set(large, 600));
  budget.Enforce();
  EXPECT_EQ(large.closed, 1);
  EXPECT_EQ(middle.closed + small.closed, 0);
  EXPECT_EQ(budget.total(), 500u);
  // Two closes when one is not enough; nobody is closed twice.
  budget.Set(small, 1500);
  budget.Enforce();
  EXPECT_EQ(small.closed, 1);
  EXPECT_EQ(middle.closed, 0);
  EXPECT_EQ(large.closed, 1);
  EXPECT_FALSE(budget.Over());
}

}  // namespace
}  // namespace framechat
