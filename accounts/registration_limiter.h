#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace framechat {

// Registrations per peer address: a token bucket that holds perMinute registrations and
// refills at perMinute a minute. A registration counts when it arrives, before its hash, so
// registrations sent at once count at once. Thread-safe.
class RegistrationLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // perMinute 0: no limit.
  explicit RegistrationLimiter(unsigned perMinute, Now now = Clock::now);
  RegistrationLimiter(const RegistrationLimiter&) = delete;
  RegistrationLimiter& operator=(const RegistrationLimiter&) = delete;

  // Takes one registration from address's allowance; false, taking nothing, when none is left.
  bool TryTake(const std::string& address);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };

  void Refill(Bucket& bucket, Clock::time_point now) const;
  // Drops buckets that are full again: they hold nothing a fresh one would not. Runs when the
  // table has doubled, so its cost stays constant per registration.
  void Prune(Clock::time_point now) REQUIRES(mutex_);

  const double capacity_;
  const Now now_;
  Mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mutex_);
  std::size_t pruneAt_ GUARDED_BY(mutex_) = 1024;
};

}  // namespace framechat
