#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/frame_header.h"
#include "transport/socket_connection.h"
#include "transport/temp_file.h"

namespace framechat {

// Held while an upload comes in, as checkUpload hands it out: told of the body's bytes as they
// reach the disk, and dropped when the upload has been put in place or has failed.
class UploadHold {
 public:
  virtual ~UploadHold() = default;
  virtual void Written(uint64_t bytes) = 0;
};

struct FrameReadOptions {
  // Asked once a header is complete: true when the body is a request, to be held whole in
  // memory; otherwise it is an upload, spooled towards a file in spoolFolder.
  std::function<bool(const HeaderFields&)> isRequest;
  // A request announcing more ends the connection before its body is read.
  std::size_t maxRequestBytes = 0;
  std::filesystem::path spoolFolder;
  // Asked once an upload's header is complete, before its body is read; throws to refuse it.
  // What it returns (may be null) is held with the upload (ReceivedFrame::uploadHold).
  std::function<std::unique_ptr<UploadHold>(const FrameHeader&)> checkUpload;
  // A frame begun and then left without a byte for this long ends the connection. Between
  // frames a connection may stay silent as long as it likes.
  std::chrono::milliseconds stallTimeout{120000};
  // Reading waits while more than this waits to go out to the same connection.
  std::size_t pauseWhileQueued = 0;
  // Called before the reader waits for anything: for bytes from the peer, or for its output
  // to drain.
  std::function<void(SocketConnection&)> beforeWaiting;
};

// One frame as it came in.
struct ReceivedFrame {
  HeaderFields fields;
  FrameHeader header;
  bool request = false;
  std::string body;               // a request's body
  // From checkUpload, for as long as the frame lives; declared first, so that it outlives the
  // temporary file of the upload.
  std::unique_ptr<UploadHold> uploadHold;
  std::optional<TempFile> upload;  // an upload's body, complete, not yet under its name
};

// Reads the next frame from the connection. Returns nothing when the connection is ending;
// throws when the frame is bad, the peer goes away or stalls mid-frame, or an upload's body
// cannot be written (nothing is left on disk then).
std::optional<ReceivedFrame> ReadFrame(SocketConnection& connection,
                                       const FrameReadOptions& options);

}  // namespace framechat
