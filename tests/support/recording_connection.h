#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/connection.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat::testsupport {

// One frame queued to a RecordingConnection, read back from its bytes as a client would.
struct RecordedFrame {
  std::string headerLine;  // as written, without its line end
  HeaderFields fields;
  std::string fileName;
  std::string from;
  std::string to;
  std::string kind;
  std::string content;
  bool nameList = false;  // queued as a name list (an older unsent one may be dropped for it)

  // The content as exchange-file lines; throws Error(kEncoding) when it is not UTF-8.
  Lines lines() const { return DecodeExchangeFile(content); }
};

// A connection without a socket: every frame queued to it is kept in order, decoded from its
// bytes, and a close is noted.
// Tests that only need a connection to exist use it too; nothing is written anywhere.
// Thread-safe, as slow work may queue from another thread.
class RecordingConnection final : public Connection {
 public:
  explicit RecordingConnection(std::string peerIp = "192.0.2.1", uint16_t peerPort = 4000)
      : Connection(std::move(peerIp), peerPort) {}

  // Throws std::runtime_error when the bytes are not exactly one whole frame.
  void Enqueue(SharedFrame frame) override;
  void Flush() override;
  void MarkClosing() override;
  bool IsClosing() const override;

  // Every frame queued, in order.
  std::vector<RecordedFrame> Frames() const;
  // The frames queued before the last Flush: what a socket would have been handed.
  std::vector<RecordedFrame> Flushed() const;
  // Takes every frame queued so far; later calls see only what came after.
  std::vector<RecordedFrame> Take();

  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedFrame> frames_;
  std::size_t flushed_ = 0;
  bool closing_ = false;
};

}  // namespace framechat::testsupport
