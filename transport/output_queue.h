#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "transport/frame_header.h"

// What waits to go out to one connection: whole frames in the order they were queued. Frames
// are encoded once and shared, so a chat to everyone or a name list costs its bytes once in
// memory however many queues hold it. Not thread-safe: the connection guards it.
namespace framechat {

struct OutgoingFrame {
  std::string bytes;      // header line and body, as they go on the wire
  bool nameList = false;  // a newer name list makes an unsent older one pointless
};
using SharedFrame = std::shared_ptr<const OutgoingFrame>;

// Encodes a frame once with BuildFrame. Throws Error(kHeaderTooLong) when the header line would
// hold more than limits::kMaxHeaderBytes before its LF, the most the server itself takes: the
// request that needs it ends its connection.
SharedFrame EncodeFrame(const FrameFields& fields, std::string_view content, bool nameList = false);

class OutputQueue {
 public:
  // Appends frame. When it is a name list, an older name list that no write has taken yet is
  // dropped first: the client gets the latest list, and nothing else moves.
  void Push(SharedFrame frame);

  bool empty() const { return bytes_ == 0; }
  // Bytes waiting, of frames not yet written and of the rest of the one being written.
  std::size_t bytes() const { return bytes_; }
  std::size_t frames() const { return frames_; }

  // Fills up to max vectors with the waiting bytes, in order, and marks those frames as taken
  // by a write (a name list taken is no longer dropped). Returns how many vectors it filled.
  int Gather(iovec* out, int max);
  // n bytes of what Gather handed out have gone; frames of which nothing went are free again.
  void Consume(std::size_t n);
  void Clear();

 private:
  // A frame in the queue; null once a newer name list replaced it (skipped, then dropped when
  // it reaches the front).
  std::deque<SharedFrame> entries_;
  uint64_t popped_ = 0;     // frames ever removed from the front: entries_[i] is number popped_ + i
  std::size_t offset_ = 0;  // bytes of the front frame already written
  std::size_t bytes_ = 0;
  std::size_t inFlight_ = 0;  // front frames the last Gather handed out, until Consume
  // The number of the last name list queued, while it is still in the queue.
  uint64_t nameList_ = 0;
  bool hasNameList_ = false;
  std::size_t frames_ = 0;  // frames waiting, replaced ones not counted
};

}  // namespace framechat
