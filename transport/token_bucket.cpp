/*
 * Take credits the time since the previous call, capped at the burst, then subtracts the new bytes
 * and turns a negative balance into a wait.
 */
#include "transport/token_bucket.h"

#include <algorithm>

namespace framechat {

thread_local uint64_t DeliveryMeter::bytes_ = 0;

std::chrono::nanoseconds TokenBucket::Take(uint64_t n, Clock::time_point now) {
  if (rate_ == 0) return std::chrono::nanoseconds(0);
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  // With rate 1000, a balance of -1500 gives 1.5 seconds.
  return std::chrono::nanoseconds(
      static_cast<int64_t>(-tokens_ / static_cast<double>(rate_) * 1e9));
}

}  // namespace framechat
