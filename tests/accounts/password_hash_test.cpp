#include "accounts/password_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace framechat {
namespace {

using namespace std::string_literals;

struct VerifyCase {
  std::string name;
  std::string password;  // as registered
  std::string attempt;   // as typed at login
  bool matches;
};

// The NUL cases need the s suffix: converted from a plain literal, "a\0b" would stop at the NUL
// and become "a", and those rows would no longer test bytes after it.
const VerifyCase kVerifyCases[] = {
    {"RightPasswordMatches", "Secret1", "Secret1", true},
    {"WrongPasswordIsRefused", "Secret1", "Secret2", false},
    {"CaseCounts", "Secret1", "secret1", false},
    {"TrailingBlankIsNotTrimmed", "Secret1", "Secret1 ", false},
    {"LeadingBlankIsNotTrimmed", " Secret1", "Secret1", false},
    {"PrefixIsRefused", "Secret1", "Secret", false},
    {"EmptyMatchesEmpty", "", "", true},
    {"EmptyRefusesAnything", "", "x", false},
    {"BytesAfterANulCount", "a\0b"s, "a\0c"s, false},
    {"NulAndWhatFollowsIsNotIgnored", "a\0b"s, "a", false},
    {"PasswordWithANulMatchesItself", "a\0b"s, "a\0b"s, true},
    {"Utf8PasswordMatchesItself", "密码", "密码", true},
};

class VerifyCaseTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyCaseTest, HashedPasswordMatchesOnlyItself) {
  const VerifyCase& c = GetParam();
  EXPECT_EQ(VerifyPassword(HashPassword(c.password), c.attempt), c.matches);
}

TEST_P(VerifyCaseTest, LegacyPlainPasswordMatchesOnlyExactly) {
  const VerifyCase& c = GetParam();
  // No password in the table begins with "$argon2id$", so each stored value is taken as plain text
  // here.
  EXPECT_EQ(VerifyPassword(c.password, c.attempt), c.matches);
}

// The row name becomes part of the test name, so it must be unique and without blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Passwords, VerifyCaseTest, testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return info.param.name; });

TEST(PasswordHashTest, HashIsSaltedArgon2idAtTheMinimumCostAndHidesThePassword) {
  const std::string hash = HashPassword("correct horse");
  // The cost is part of the stored string: m counts KiB, so 19456 is 19 MiB, with two passes and
  // one lane.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_EQ(hash.find("correct horse"), std::string::npos);
  // A new salt on each call gives the same password another string, so two hashes cannot be
  // compared for equality to check a login.
  EXPECT_NE(HashPassword("correct horse"), hash);
}

// The exact prefix decides, not whether the rest can be parsed: a bare "$argon2id$" counts, while
// a leading blank or capitals do not.
TEST(PasswordHashTest, OnlyArgon2idStringsCountAsHashes) {
  const struct {
    std::string stored;
    bool isHash;
  } cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", true},
      {"$argon2id$", true},
      {"$argon2i$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", false},
      {" $argon2id$", false},
      {"$ARGON2ID$", false},
      {"secret", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(IsPasswordHash(c.stored), c.isHash);
  }
}

TEST(PasswordHashTest, TheDummyHashIsOneHashAtTheCostOfEveryOtherThatMatchesNoCommonPassword) {
  const std::string& dummy = DummyPasswordHash();
  EXPECT_TRUE(dummy.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << dummy;
  // Comparing addresses shows that the hash is made once and kept; a second computation would also
  // bring a different salt.
  EXPECT_EQ(&DummyPasswordHash(), &dummy);
  for (const char* attempt : {"", "password", "123456", "dummy"}) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(VerifyPassword(dummy, attempt));
  }
}

// A line that looks like a hash is never compared as plain text, so a damaged one lets no one
// in, not even with its own text.
TEST(PasswordHashTest, DamagedHashMatchesNothing) {
  const std::string good = HashPassword("pw");
  // The entry with a NUL equals a good hash up to that byte, so code that handed it on as a C
  // string would accept "pw".
  const std::string cases[] = {
      "$argon2id$",
      "$argon2id$v=19$m=19456,t=2,p=1$garbage",
      good.substr(0, good.size() - 4),
      good + "\0tail"s,
      good + std::string(200, 'A'),
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(VerifyPassword(stored, "pw"));
    EXPECT_FALSE(VerifyPassword(stored, stored));
  }
}

// Holds its threads until opened; counts who is inside and the most ever inside at once.
class Turnstile {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    ++inside_;
    mostInside_ = std::max(mostInside_, inside_);
    // Waiting releases the mutex, so other threads can enter and the counters can be read
    // meanwhile. Once open, later arrivals pass straight through but are still counted, which lets
    // mostInside_ catch an excess after the opening too.
    open_cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  unsigned inside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  unsigned entered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  unsigned mostInside() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostInside_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
  unsigned inside_ = 0;
  unsigned entered_ = 0;
  unsigned mostInside_ = 0;
};

// Runs work on `threads` threads at once and waits until each of them is either inside the
// turnstile, waiting for a slot, or finished; then checks that exactly `limit` got in, opens
// the turnstile and joins.
void ExpectAtMostInsideAtOnce(unsigned threads, unsigned limit, const HashSlots& slots,
                              Turnstile& turnstile, const std::function<void()>& work) {
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> running;
  for (unsigned i = 0; i < threads; ++i) {
    running.emplace_back([&] {
      work();
      ++finished;
    });
  }
  // Counting finished threads keeps this loop from hanging when work returns without entering; the
  // checks below then fail instead.
  while (turnstile.inside() + slots.waiting() + finished.load() < threads) {
    std::this_thread::yield();
  }
  // These checks must not return early: the threads still have to be released and joined, since
  // destroying a joinable std::thread ends the process.
  EXPECT_EQ(turnstile.inside(), limit);
  EXPECT_EQ(slots.waiting(), threads - limit);
  turnstile.Open();
  for (auto& t : running) t.join();
  EXPECT_EQ(turnstile.entered(), threads);
  // Read after the join, this covers the threads that got their slot after the opening as well.
  EXPECT_EQ(turnstile.mostInside(), limit);
}

class HashSlotsTest : public testing::TestWithParam<unsigned> {};

TEST_P(HashSlotsTest, NoMoreHoldersThanSlotsAndTheRestWait) {
  const unsigned count = GetParam();
  HashSlots slots(count);
  Turnstile turnstile;
  // With 3 slots this starts 7 threads: 3 stand inside and 4 wait.
  ExpectAtMostInsideAtOnce(count + 4, count, slots, turnstile, [&] {
    // The slot is taken before the turnstile and held until Enter returns, so whoever is inside
    // owns a slot.
    HashSlots::Slot slot(slots);
    turnstile.Enter();
  });
}

INSTANTIATE_TEST_SUITE_P(Counts, HashSlotsTest, testing::Values(1u, 3u));

// Sends every hash and verify it watches into the turnstile while they hold their slots.
class TurnstileObserver : public HashObserver {
 public:
  explicit TurnstileObserver(Turnstile& turnstile) : turnstile_(turnstile) {}
  void Hashing() override { turnstile_.Enter(); }

 private:
  Turnstile& turnstile_;
};

TEST(PasswordHashSlotsTest, NoMoreHashesAndVerifiesRunAtOnceThanThereAreCores) {
  HashSlots& slots = PasswordHashSlots();
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  EXPECT_GE(slots.count(), 1u);
  EXPECT_LE(slots.count(), cores);
  const std::string hash = HashPassword("pw");

  Turnstile turnstile;
  TurnstileObserver observer(turnstile);
  std::atomic<unsigned> next{0};
  ExpectAtMostInsideAtOnce(slots.count() + 3, slots.count(), slots, turnstile, [&] {
    if (next++ % 2 == 0) {
      EXPECT_TRUE(VerifyPassword(hash, "pw", {}, &observer));
    } else {
      EXPECT_TRUE(IsPasswordHash(HashPassword("pw", {}, &observer)));
    }
  });
}

// A freed slot goes round the waiting addresses, and within an address round its names, so a
// crowd from one address, or for one account, cannot keep a neighbour waiting.
TEST(HashSlotsFairness, SlotsGoRoundAddressesThenNamesThenArrival) {
  HashSlots slots(1);
  struct Waiter {
    int id;
    HashTurn turn;
  };
  const std::vector<Waiter> waiters = {{1, {"A", "x"}}, {2, {"A", "x"}}, {3, {"A", "x"}},
                                       {4, {"A", "y"}}, {5, {"B", "z"}}, {6, {"B", "z"}}};
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  {
    // Holds the only slot until all six waiters are queued. It must be released before the joins
    // below, or they would never return.
    HashSlots::Slot holder(slots, {"C", "w"});
    for (const Waiter& w : waiters) {
      const unsigned before = slots.waiting();
      threads.emplace_back([&, w] {
        HashSlots::Slot slot(slots, w.turn);
        // The slot is declared first and so released last: the id is recorded before the next
        // waiter can get in.
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(w.id);
      });
      while (slots.waiting() == before) std::this_thread::yield();
    }
  }
  for (auto& t : threads) t.join();
  // A and B alternate: 1 (A, x), 5 (B), 4 (A, now y), 6 (B), then 2 and 3, the rest of A's x in
  // arrival order.
  EXPECT_EQ(order, (std::vector<int>{1, 5, 4, 6, 2, 3}));
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace framechat
