/*
 * Gives refusal reasons their text and adds an ended connection's traffic to the running totals.
 */
#include "state/counters.h"

namespace framechat {

const char* RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kDescriptors:
      return "too few descriptors";
    case Refusal::kThread:
      return "no thread";
    case Refusal::kLogin:
      return "login";
    case Refusal::kRegistration:
      return "registration";
    case Refusal::kPerAddress:
      return "too many from one address";
  }
  return "unknown";
}

// Must run once per connection: a second call would add the same traffic again.
void Counters::Closed(const ConnectionStats& stats, CloseReason reason) {
  // Relaxed order keeps each total exact, though a reader may see the new bytes before the new
  // close count.
  constexpr auto relaxed = std::memory_order_relaxed;
  closedBytesIn.fetch_add(stats.bytesIn.load(relaxed), relaxed);
  closedBytesOut.fetch_add(stats.bytesOut.load(relaxed), relaxed);
  closedFramesIn.fetch_add(stats.framesIn.load(relaxed), relaxed);
  closedFramesOut.fetch_add(stats.framesOut.load(relaxed), relaxed);
  closes[static_cast<int>(reason)].fetch_add(1, relaxed);
}

}  // namespace framechat
