#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "transport/connection_stats.h"

// The server's running totals for the operator (framechatctl status, /metrics). Atomics, so that
// connection threads add to them without StateLock and readers never wait.
namespace framechat {

// Connections and requests turned away without being served, by reason.
enum class Refusal : uint8_t {
  kDescriptors,   // accepted and closed at once: too few descriptors left
  kThread,        // accepted and closed at once: no thread could be started
  kLogin,         // a login refused (wrong name or password)
  kRegistration,  // a registration refused (name taken or not acceptable, or the save failed)
  kPerAddress,    // accepted and closed at once: its address had as many connections as allowed
};
inline constexpr int kRefusalCount = static_cast<int>(Refusal::kPerAddress) + 1;
const char* RefusalText(Refusal refusal);

struct Counters {
  const std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
  std::atomic<uint64_t> connectionsOpened{0};
  // What connections that have ended carried; live ones keep their own ConnectionStats.
  std::atomic<uint64_t> closedBytesIn{0};
  std::atomic<uint64_t> closedBytesOut{0};
  std::atomic<uint64_t> closedFramesIn{0};
  std::atomic<uint64_t> closedFramesOut{0};
  std::array<std::atomic<uint64_t>, kCloseReasonCount> closes{};
  std::array<std::atomic<uint64_t>, kRefusalCount> refusals{};
  std::atomic<uint64_t> uploads{0};
  std::atomic<uint64_t> uploadBytes{0};

  void Refused(Refusal r) { refusals[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
  // Adds an ended connection's traffic and its close reason.
  void Closed(const ConnectionStats& stats, CloseReason reason);
};

}  // namespace framechat
