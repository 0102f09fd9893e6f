#include "transport/frame_parser.h"

#include <cstring>

#include "transport/limits.h"

namespace framechat {

FrameParser::Step FrameParser::Feed(std::string_view input) {
  Step step;
  while (step.consumed < input.size()) {
    if (state_ == State::kHeader) {
      const std::string_view rest = input.substr(step.consumed);
      const void* lf = std::memchr(rest.data(), '\n', rest.size());
      const std::size_t before =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) : rest.size();
      // Bytes before the LF, a CR before it included, may reach kMaxHeaderBytes and no more.
      const std::size_t room = limits::kMaxHeaderBytes - line_.size();
      if (before > room) {
        // Byte kMaxHeaderBytes + 1 of the line has arrived and it is not the LF: stop here,
        // without buffering it or anything after it.
        step.consumed += room + 1;
        line_.clear();
        error_ = MaxLineLengthError();
        state_ = State::kBad;
        return step;
      }
      line_.append(rest.substr(0, before));
      if (!lf) {
        step.consumed += before;
        return step;  // the line goes on in a later piece
      }
      step.consumed += before + 1;  // the LF too

      std::string_view raw = line_;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      fields_ = SplitHeaderFields(DecodeUtf8Lossy(raw));
      line_.clear();
      if (line_.capacity() > 4096) line_.shrink_to_fit();  // an idle connection stays small
      try {
        header_ = ParseFrameHeader(fields_);
      } catch (const Error& e) {
        error_ = e;
        state_ = State::kBad;
        return step;
      }
      if (header_.byteCount < 0) {
        error_ = Error(ErrorKind::kConvert,
                       "'" + fields_[kFieldByteCount] + "' is not a valid byte count");
        state_ = State::kBad;
        return step;
      }
      step.headerReady = true;
      bodyRemaining_ = static_cast<uint64_t>(header_.byteCount);
      if (bodyRemaining_ == 0) {
        state_ = State::kComplete;
        return step;
      }
      state_ = State::kBody;
      continue;  // body bytes may follow in the same input
    }

    if (state_ == State::kBody) {
      const std::size_t available = input.size() - step.consumed;
      const std::size_t take =
          bodyRemaining_ < available ? static_cast<std::size_t>(bodyRemaining_) : available;
      step.body = input.substr(step.consumed, take);
      step.consumed += take;
      bodyRemaining_ -= take;
      if (bodyRemaining_ == 0) state_ = State::kComplete;
      return step;  // at most one run of body bytes per call
    }

    return step;  // kComplete or kBad: nothing more until Reset()
  }
  return step;
}

void FrameParser::Reset() {
  state_ = State::kHeader;
  // An idle connection keeps no memory of a long header it once had.
  if (line_.capacity() > 256) {
    std::string().swap(line_);
  } else {
    line_.clear();
  }
  if (fields_.capacity() > 8) {
    HeaderFields().swap(fields_);
  } else {
    fields_.clear();
  }
  header_ = FrameHeader{};
  bodyRemaining_ = 0;
  error_.reset();
}

}  // namespace framechat
