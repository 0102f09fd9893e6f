/*
 * Turns a CloseReason into fixed words through one switch; the results are string literals, so
 * callers never free them and may keep the pointer.
 */
#include "transport/connection_stats.h"

namespace framechat {

const char* CloseReasonText(CloseReason reason) {
  // There is no default, so a compiler that checks enum switches can point out an enumerator added
  // without its words.
  switch (reason) {
    case CloseReason::kNone:
      return "unknown";
    case CloseReason::kPeerClosed:
      return "peer closed";
    case CloseReason::kMalformedHeader:
      return "malformed header";
    case CloseReason::kRequestTooLarge:
      return "request over 1 MiB";
    case CloseReason::kStalledOutput:
      return "stalled output";
    case CloseReason::kQueueOverLimit:
      return "queue over its limit";
    case CloseReason::kHalfSentFrame:
      return "half-sent frame";
    case CloseReason::kUploadRefused:
      return "upload refused";
    case CloseReason::kKicked:
      return "kicked";
    case CloseReason::kServerStopping:
      return "server stopping";
    case CloseReason::kMemoryBudget:
      return "client memory budget";
    case CloseReason::kSlowFrame:
      return "frame too slow";
    case CloseReason::kMadeRoom:
      return "made room";
    case CloseReason::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators, such as one from a cast.
  return "unknown";
}

}  // namespace framechat
