#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What a connection has carried, and why it ended: read by the operator's control socket and
// the metrics while the connection lives, and added to the server's totals when it ends.
namespace framechat {

// Why a connection ended. The first reason set stands: a connection closed for its queue and
// then failing its next read was closed for its queue.
enum class CloseReason : uint8_t {
  kNone,             // not decided yet
  kPeerClosed,       // the client closed or reset it between frames
  kMalformedHeader,  // a header the parser refused
  kRequestTooLarge,  // a request announcing more than the request limit
  kStalledOutput,    // it took nothing of its waiting output for the no-progress time
  kQueueOverLimit,   // more waited for it than the queue limit
  kHalfSentFrame,    // a frame begun and then left (stalled, or the peer went away mid-frame)
  kUploadRefused,    // an upload refused before its body (the disk reserve, a protected name)
  kKicked,           // the operator ended it
  kServerStopping,   // the server is stopping
  kMemoryBudget,     // it held the most when all clients together held more than their budget
  kSlowFrame,        // a frame in progress that came in slower than the least average rate
  kMadeRoom,         // never logged in, and the oldest such when descriptors ran short
  kError,            // any other failure: a socket error, a file that could not be written
};
inline constexpr int kCloseReasonCount = static_cast<int>(CloseReason::kError) + 1;

// The words of the log, the control socket and the metrics' "reason" label.
const char* CloseReasonText(CloseReason reason);

// Counters of one connection. Atomics, since the connection's threads add to them while the
// control socket reads them; relaxed, as no other memory depends on them.
struct ConnectionStats {
  const std::chrono::system_clock::time_point connectedAt = std::chrono::system_clock::now();
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> framesIn{0};
  std::atomic<uint64_t> framesOut{0};
  std::atomic<CloseReason> closeReason{CloseReason::kNone};
  // Once an account is bound on it: such a connection is not closed to make room.
  std::atomic<bool> loggedIn{false};

  // Keeps reason unless one was set before.
  void SetCloseReason(CloseReason reason) {
    CloseReason none = CloseReason::kNone;
    closeReason.compare_exchange_strong(none, reason, std::memory_order_relaxed);
  }
  static void Add(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace framechat
