#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/temp_file.h"
#include "transport/connection_stats.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"

namespace framechat {

// Held while an upload comes in, as checkUpload hands it out: told of the body's bytes as they
// reach the disk, and dropped when the upload has been put in place or has failed.
class UploadHold {
 public:
  virtual ~UploadHold() = default;
  virtual void Written(uint64_t bytes) = 0;
};

struct FrameOptions {
  // Asked once a header is complete: true when the body is a request, to be held whole in
  // memory; otherwise it is an upload, spooled towards a file in spoolFolder.
  std::function<bool(const HeaderFields&)> isRequest;
  // A request announcing more ends the connection before its body is read.
  std::size_t maxRequestBytes = 0;
  std::filesystem::path spoolFolder;
  // Asked once an upload's header is complete, before its body is read; throws to refuse it.
  // What it returns (may be null) is held with the upload (ReceivedFrame::uploadHold).
  std::function<std::unique_ptr<UploadHold>(const FrameHeader&)> checkUpload;
};

// One frame as it came in.
struct ReceivedFrame {
  HeaderFields fields;
  FrameHeader header;
  bool request = false;
  std::string body;                // a request's body
  // From checkUpload, for as long as the frame lives; declared first, so that it outlives the
  // temporary file of the upload.
  std::unique_ptr<UploadHold> uploadHold;
  std::optional<TempFile> upload;  // an upload's body, complete, not yet under its name
};

// Builds frames from the bytes of one connection as they arrive, in pieces of any size: a
// request's body is held in memory, an upload's goes to a private temporary file once it is
// larger than a small buffer. Never touches a socket.
class FrameAssembler {
 public:
  explicit FrameAssembler(const FrameOptions& options) : options_(options) {}

  // Takes bytes from input up to the end of the next frame. Returns how many it took; a frame
  // is ready (Take) when complete() is true then. Throws when the frame is bad or too large,
  // or its body cannot be written (nothing is left on disk then).
  std::size_t Feed(std::string_view input);

  bool complete() const { return parser_.state() == FrameParser::State::kComplete; }
  // True once a byte of a frame not yet complete has arrived.
  bool inProgress() const { return started_ && !complete(); }
  // The complete frame; the assembler then waits for the next one.
  ReceivedFrame Take();
  // Memory the frame in progress holds: a request's body, an upload's first bytes.
  std::size_t HeldBytes() const {
    return (frame_ ? frame_->body.capacity() : 0) + spoolMemory_.capacity();
  }
  // Drops the frame in progress, and with it an upload's temporary file.
  void Abandon();
  // Why the last Feed threw, in the operator's terms.
  CloseReason failure() const { return failure_; }

 private:
  void Begin();
  void OpenSpool();

  const FrameOptions& options_;
  FrameParser parser_;
  bool started_ = false;
  // Allocated once a frame has started, so that an idle connection holds none of it.
  std::unique_ptr<ReceivedFrame> frame_;
  std::string spoolMemory_;  // an upload's first bytes, until the temporary file is needed
  CloseReason failure_ = CloseReason::kError;
};

}  // namespace framechat
