#include "transport/output_queue.h"

#include "transport/errors.h"
#include "transport/frame_header.h"
#include "transport/limits.h"

namespace framechat {

SharedFrame EncodeFrame(std::string_view fileName, std::string_view content, std::string_view from,
                        std::string_view to, std::string_view kind, bool nameList) {
  auto frame = std::make_shared<OutgoingFrame>();
  std::string header =
      BuildHeaderLine(fileName, static_cast<int64_t>(content.size()), from, to, kind);
  // The server never sends a longer header than it takes itself: a client that keeps to that
  // limit must be able to read every frame.
  if (header.size() - 1 > limits::kMaxHeaderBytes) {
    throw Error(ErrorKind::kOther, "a header of " + std::to_string(header.size() - 2) +
                                       " bytes would be longer than the " +
                                       std::to_string(limits::kMaxHeaderBytes) + " a client takes");
  }
  frame->bytes.reserve(header.size() + content.size());
  frame->bytes.append(header).append(content);
  frame->nameList = nameList;
  return frame;
}

void OutputQueue::Push(SharedFrame frame) {
  if (frame->nameList && hasNameList_ && !nameList_->taken) {
    bytes_ -= nameList_->frame->bytes.size();
    entries_.erase(nameList_);
    hasNameList_ = false;
  }
  bytes_ += frame->bytes.size();
  const bool isNameList = frame->nameList;
  entries_.push_back({std::move(frame), false});
  if (isNameList) {
    nameList_ = std::prev(entries_.end());
    hasNameList_ = true;
  }
}

int OutputQueue::Gather(iovec* out, int max) {
  int n = 0;
  std::size_t skip = offset_;
  for (auto it = entries_.begin(); it != entries_.end() && n < max; ++it) {
    const std::string& bytes = it->frame->bytes;
    out[n].iov_base = const_cast<char*>(bytes.data() + skip);
    out[n].iov_len = bytes.size() - skip;
    it->taken = true;
    skip = 0;
    ++n;
  }
  return n;
}

void OutputQueue::Consume(std::size_t n) {
  bytes_ -= n;
  while (n > 0 && !entries_.empty()) {
    Entry& front = entries_.front();
    const std::size_t left = front.frame->bytes.size() - offset_;
    if (n < left) {
      offset_ += n;
      n = 0;
      break;
    }
    n -= left;
    offset_ = 0;
    if (hasNameList_ && nameList_ == entries_.begin()) hasNameList_ = false;
    entries_.pop_front();
  }
  // Frames of which no byte went out may still be replaced by a newer name list.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    it->taken = it == entries_.begin() && offset_ > 0;
  }
}

void OutputQueue::Clear() {
  entries_.clear();
  offset_ = 0;
  bytes_ = 0;
  hasNameList_ = false;
}

}  // namespace framechat
