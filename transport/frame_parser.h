#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "transport/frame_header.h"

// A push parser for the transfer frames of one connection. It never touches a socket: the
// caller feeds it bytes in pieces of any size and it reports what those bytes completed.
//
//   kHeader ──line complete, fields valid──> kBody ──byteCount bytes──> kComplete
//      │                                                                  │
//      └── line too long / no byte count / bad byte count / negative ──> kBad
//
// After kComplete the caller calls Reset() and feeds the rest of its bytes: the first byte
// after a body is the first byte of the next frame.
namespace framechat {

class FrameParser {
 public:
  enum class State { kHeader, kBody, kComplete, kBad };

  struct Step {
    std::size_t consumed = 0;   // bytes taken from the input
    std::string_view body;      // body bytes among them (a view into the input)
    bool headerReady = false;   // this step finished the header: fields() are valid now
  };

  // Consumes bytes until the input ends or the state leaves kHeader/kBody. In kBody, one call
  // returns at most one contiguous run of body bytes, which the caller must take before feeding
  // again. A header ends at the first LF; one CR right before it is dropped.
  Step Feed(std::string_view input);

  State state() const { return state_; }
  // Split fields of the header, valid from headerReady on.
  const HeaderFields& fields() const { return fields_; }
  const FrameHeader& header() const { return header_; }
  // Body bytes still expected.
  uint64_t bodyRemaining() const { return bodyRemaining_; }
  // Why the parser went bad, with the error the connection ends with. REQUIRES: state() is
  // kBad.
  const Error& error() const { return *error_; }

  void Reset();

 private:
  State state_ = State::kHeader;
  std::string line_;
  HeaderFields fields_;
  FrameHeader header_;
  uint64_t bodyRemaining_ = 0;
  std::optional<Error> error_;  // set when the state becomes kBad
};

}  // namespace framechat
