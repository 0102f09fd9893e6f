/*
 * Encodes frames and queues them for gathered writes to one connection. Push appends, Gather
 * points iovecs into the queued bytes without copying, and Consume takes off what was written. The
 * iovecs are only sure to stay valid while their frames stay queued, so Consume or Clear must wait
 * until the write is over.
 */
#include "transport/output_queue.h"

#include "base/errors.h"
#include "transport/frame_header.h"
#include "transport/limits.h"

namespace framechat {

SharedFrame EncodeFrame(const FrameFields& fields, std::string_view content, bool nameList) {
  auto frame = std::make_shared<OutgoingFrame>();
  frame->bytes = BuildFrame(fields, content);
  const std::size_t header = frame->bytes.size() - content.size();
  // The server never sends a longer header than it takes itself: a client that keeps to that
  // limit must be able to read every frame.
  if (header - 1 > limits::kMaxHeaderBytes) {
    throw Error(ErrorKind::kHeaderTooLong,
                "a header of " + std::to_string(header - 2) + " bytes would be longer than the " +
                    std::to_string(limits::kMaxHeaderBytes) + " a client takes");
  }
  frame->nameList = nameList;
  return frame;
}

void OutputQueue::Push(SharedFrame frame) {
  if (frame->nameList && hasNameList_) {
    // Frames are numbered from the queue's start: list 7 with popped_ at 5 sits at entries_[2].
    const std::size_t at = static_cast<std::size_t>(nameList_ - popped_);
    // Only a list no write has begun or is sending may give way.
    const bool started = at < inFlight_ || (at == 0 && offset_ > 0);
    if (!started) {
      bytes_ -= entries_[at]->bytes.size();
      // Emptied, not erased, so that the frames behind it keep their index.
      entries_[at].reset();
      --frames_;
    }
    hasNameList_ = false;
  }
  bytes_ += frame->bytes.size();
  if (frame->nameList) {
    nameList_ = popped_ + entries_.size();
    hasNameList_ = true;
  }
  entries_.push_back(std::move(frame));
  ++frames_;
}

int OutputQueue::Gather(iovec* out, int max) {
  int n = 0;
  // Only the front frame can be partly written.
  std::size_t skip = offset_;
  std::size_t i = 0;
  for (; i < entries_.size() && n < max; ++i) {
    const SharedFrame& frame = entries_[i];
    if (!frame) continue;
    out[n].iov_base = const_cast<char*>(frame->bytes.data() + skip);
    out[n].iov_len = frame->bytes.size() - skip;
    skip = 0;
    ++n;
  }
  // Counts emptied slots too, unlike n, because Push compares it with an index.
  inFlight_ = i;
  return n;
}

void OutputQueue::Consume(std::size_t n) {
  bytes_ -= n;
  inFlight_ = 0;
  for (;;) {
    while (!entries_.empty() && !entries_.front()) {
      entries_.pop_front();
      ++popped_;
    }
    if (n == 0 || entries_.empty()) break;
    // With offset_ 30 in a 100-byte front frame, n of 90 finishes it with 70 and carries 20 into
    // the next.
    const std::size_t left = entries_.front()->bytes.size() - offset_;
    if (n < left) {
      offset_ += n;
      break;
    }
    n -= left;
    offset_ = 0;
    if (hasNameList_ && nameList_ == popped_) hasNameList_ = false;
    entries_.pop_front();
    ++popped_;
    --frames_;
  }
}

void OutputQueue::Clear() {
  popped_ += entries_.size();
  entries_.clear();
  offset_ = 0;
  bytes_ = 0;
  inFlight_ = 0;
  frames_ = 0;
  hasNameList_ = false;
}

}  // namespace framechat
