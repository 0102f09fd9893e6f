/*
 * Keeps a token bucket per address: TryTake starts an unknown address with a full one, refills a
 * known one for the time passed, and takes a token if a whole one is there.
 */
#include "accounts/registration_limiter.h"

#include <algorithm>

namespace framechat {

RegistrationLimiter::RegistrationLimiter(unsigned perMinute, Now now)
    : capacity_(perMinute), now_(std::move(now)) {}

void RegistrationLimiter::Refill(Bucket& bucket, Clock::time_point now) const {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
  // With capacity_ 6, 30 seconds add 0.5 * 6 = 3 tokens, and 4 tokens would become 6, not 7.
  bucket.tokens = std::min(capacity_, bucket.tokens + std::max(0.0, minutes) * capacity_);
  bucket.at = now;
}

bool RegistrationLimiter::TryTake(const std::string& address) {
  if (capacity_ <= 0) return true;
  MutexLock lock(mutex_);
  const Clock::time_point now = now_();
  // Pruning comes before the lookup, as it could erase the bucket that the reference below points
  // to.
  if (buckets_.size() >= pruneAt_) Prune(now);
  auto [it, added] = buckets_.try_emplace(address, Bucket{capacity_, now});
  Bucket& bucket = it->second;
  if (!added) Refill(bucket, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void RegistrationLimiter::Prune(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    it = it->second.tokens >= capacity_ ? buckets_.erase(it) : std::next(it);
  }
  pruneAt_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

}  // namespace framechat
