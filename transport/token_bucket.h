#pragma once

#include <chrono>
#include <cstdint>

// Flood control for one sender: bytes it may have delivered (a frame's size times its
// recipients), refilled at a steady rate up to a burst. Taking more than is there leaves a
// debt, and the sender waits until the debt is paid: it is slowed down, never refused.
namespace framechat {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate bytes a second, holding at most burst; rate 0: no limit.
  TokenBucket(uint64_t rate, uint64_t burst) : rate_(rate), burst_(burst), tokens_(burst) {}

  // Takes n bytes at now; returns how long the sender should wait before its next frame
  // (zero while it stays within the rate).
  std::chrono::nanoseconds Take(uint64_t n, Clock::time_point now);

 private:
  const uint64_t rate_;
  const uint64_t burst_;
  double tokens_;  // negative: a debt
  Clock::time_point last_{};
  bool started_ = false;
};

// Bytes queued by the frame being handled on this thread: the sender's handler counts what it
// delivers without knowing about the sender's bucket.
class DeliveryMeter {
 public:
  static void Add(uint64_t bytes) { bytes_ += bytes; }
  // What was counted since the last Take, and starts again from zero.
  static uint64_t Take() {
    const uint64_t n = bytes_;
    bytes_ = 0;
    return n;
  }

 private:
  static thread_local uint64_t bytes_;
};

}  // namespace framechat
