#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "transport/connection.h"
#include "transport/frame_parser.h"

namespace framechat {

// A connection over an accepted TCP socket. Its descriptor belongs to the connection's own
// thread: other threads only mark it closing, which shuts the socket down and so wakes the
// owner's blocked read. Socket numbers are reused, so nobody else may close() it.
class SocketConnection final : public Connection {
 public:
  SocketConnection(int fd, std::string peerIp, uint16_t peerPort);
  ~SocketConnection() override;

  void Write(std::string_view bytes, Clock::time_point deadline) override;
  void MarkClosing() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }

  // Blocks until bytes arrive. Returns 0 when the peer has closed; throws Error(kSocket) on a
  // network failure. Owner thread only.
  std::size_t Read(char* buffer, std::size_t capacity);

  // Closes the descriptor. Owner thread only, once no other thread can mark it any more.
  void Close();

  // Input that arrived after the end of the last frame, and the parser of the frame in
  // progress. Owner thread only.
  std::string pending;
  FrameParser parser;

 private:
  int fd_;
  std::atomic<bool> closing_{false};
};

}  // namespace framechat
