/*
 * Turns each queued frame back into its header fields and content, so tests can check what would
 * have gone out. Enqueue decodes before it takes the lock, and a malformed frame throws without
 * being stored. One mutex guards the list, the flush mark and the closing flag. Readers get
 * copies, which stay valid while other threads queue more.
 */
#include "tests/support/recording_connection.h"

#include <stdexcept>

#include "transport/frame_parser.h"

namespace framechat::testsupport {

namespace {

// Decodes one whole frame as it goes on the wire; throws std::runtime_error for anything else.
RecordedFrame DecodeRecordedFrame(const OutgoingFrame& frame) {
  const std::string_view bytes = frame.bytes;
  FrameParser parser;
  RecordedFrame decoded;
  std::size_t at = 0;
  while (at < bytes.size() && parser.state() != FrameParser::State::kComplete &&
         parser.state() != FrameParser::State::kBad) {
    const FrameParser::Step step = parser.Feed(bytes.substr(at));
    // A step that consumes nothing would repeat forever; leaving the loop lets the check below
    // report it.
    if (step.consumed == 0) break;
    at += step.consumed;
    decoded.content.append(step.body);
  }
  // The loop stops at the first complete frame, so bytes left over mean that more than one frame
  // was queued.
  if (parser.state() != FrameParser::State::kComplete || at != bytes.size()) {
    throw std::runtime_error("queued bytes are not one whole frame: " + std::string(bytes));
  }
  const std::size_t lineEnd = bytes.find('\n');
  // Cut from the raw bytes, not rebuilt from the fields, so any quoting stays visible.
  decoded.headerLine = std::string(bytes.substr(0, lineEnd));
  if (!decoded.headerLine.empty() && decoded.headerLine.back() == '\r') {
    decoded.headerLine.pop_back();
  }
  decoded.fields = parser.fields();
  const FrameHeader& header = parser.header();
  decoded.fileName = header.fileName;
  decoded.from = header.from;
  decoded.to = header.to;
  decoded.kind = header.kind;
  decoded.nameList = frame.nameList;
  return decoded;
}

}  // namespace

void RecordingConnection::Enqueue(SharedFrame frame) {
  RecordedFrame decoded = DecodeRecordedFrame(*frame);
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(decoded));
}

void RecordingConnection::Flush() {
  std::lock_guard lock(mutex_);
  // A count, not a copy: with two frames queued, a flush and then a third, Flushed returns the
  // first two.
  flushed_ = frames_.size();
}

void RecordingConnection::MarkClosing() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

bool RecordingConnection::IsClosing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

std::vector<RecordedFrame> RecordingConnection::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<RecordedFrame> RecordingConnection::Flushed() const {
  std::lock_guard lock(mutex_);
  return {frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(flushed_)};
}

std::vector<RecordedFrame> RecordingConnection::Take() {
  std::lock_guard lock(mutex_);
  std::vector<RecordedFrame> taken;
  taken.swap(frames_);
  // The mark must go back with the list, or Flushed would build a range past its end.
  flushed_ = 0;
  return taken;
}

bool RecordingConnection::closed() const { return IsClosing(); }

}  // namespace framechat::testsupport
