/*
 * Reads one frame from a connection in a loop of receiving, parsing and storing. The socket is
 * read only when connection.pending is empty, and whatever a frame leaves there begins the frame
 * of the next call. The parser cuts header and body out of those bytes; a request's body collects
 * in memory, an upload's in UploadSpool. Several failure paths record a close reason in
 * connection.stats before they throw.
 */
#include "transport/frame_reader.h"

#include "transport/errors.h"
#include "transport/limits.h"

namespace framechat {

namespace {

// An upload's body on its way in: in memory while small, then in a private temporary file, so
// that a huge upload needs no huge buffer.
class UploadSpool {
 public:
  explicit UploadSpool(const std::filesystem::path& folder) : folder_(folder) {}

  void Append(std::string_view bytes) {
    // Once the file exists even a small piece goes to it, which keeps the body's bytes in order.
    if (!file_ && memory_.size() + bytes.size() <= limits::kSpoolMemoryThreshold) {
      memory_.append(bytes);
      return;
    }
    if (!file_) Open();
    file_->Write(bytes);
  }

  TempFile Finish() {
    // A body that never outgrew memory_, an empty one included, is written out now, so the caller
    // always receives a file.
    if (!file_) Open();
    return std::move(*file_);
  }

 private:
  void Open() {
    file_.emplace(folder_, folder_ / "(temporary)");
    file_->Write(memory_);
    memory_.clear();
    memory_.shrink_to_fit();
  }

  const std::filesystem::path& folder_;
  std::string memory_;
  std::optional<TempFile> file_;
};

}  // namespace

std::optional<ReceivedFrame> ReadFrame(SocketConnection& connection,
                                       const FrameReadOptions& options) {
  if (connection.OutputAbove(options.pauseWhileQueued)) {
    if (options.beforeWaiting) options.beforeWaiting(connection);
    connection.WaitForOutputAtMost(options.pauseWhileQueued);
  }
  if (connection.IsClosing()) return std::nullopt;
  FrameParser& parser = connection.parser;
  // The parser lives in the connection and may still be in kComplete from the last frame, a state
  // in which Feed consumes nothing.
  parser.Reset();
  ReceivedFrame frame;
  std::optional<UploadSpool> spool;
  bool started = false;
  std::string buffer;
  for (;;) {
    if (connection.pending.empty()) {
      // Small reads while a header is awaited keep idle connections cheap; big ones for bodies.
      std::size_t chunk = parser.state() == FrameParser::State::kBody
                              ? std::min<uint64_t>(limits::kBodyReadChunk,
                                                   std::max<uint64_t>(parser.bodyRemaining(), 1))
                              : limits::kHeaderReadChunk;
      buffer.resize(chunk);
      if (options.beforeWaiting) options.beforeWaiting(connection);
      const auto timeout = started ? options.stallTimeout : std::chrono::milliseconds(-1);
      std::size_t n = 0;
      try {
        n = connection.Read(buffer.data(), buffer.size(), timeout);
      } catch (const Error&) {
        // Operator's close reason: a frame begun and never finished.
        if (started) connection.stats.SetCloseReason(CloseReason::kHalfSentFrame);
        throw;
      }
      if (n == 0) {
        if (connection.IsClosing()) return std::nullopt;
        // Operator's close reason: the end came between frames, or in the middle of one.
        connection.stats.SetCloseReason(started ? CloseReason::kHalfSentFrame
                                                : CloseReason::kPeerClosed);
        throw ConnectionClosedError();
      }
      buffer.resize(n);
      connection.pending.swap(buffer);
    }
    // Bytes left over from the last call count as a start too, so any further wait is held to
    // stallTimeout.
    started = true;
    auto step = parser.Feed(connection.pending);
    if (step.headerReady) {
      frame.fields = parser.fields();
      frame.header = parser.header();
      frame.request = options.isRequest && options.isRequest(frame.fields);
      if (frame.request) {
        if (static_cast<uint64_t>(frame.header.byteCount) > options.maxRequestBytes) {
          connection.stats.SetCloseReason(CloseReason::kRequestTooLarge);  // operator's reason
          throw Error(ErrorKind::kOther, "request of " + std::to_string(frame.header.byteCount) +
                                             " bytes is larger than the limit");
        }
        frame.body.reserve(static_cast<std::size_t>(std::max<int32_t>(frame.header.byteCount, 0)));
      } else {
        if (options.checkUpload) {
          try {
            options.checkUpload(frame.header);
          } catch (...) {
            connection.stats.SetCloseReason(CloseReason::kUploadRefused);  // operator's reason
            throw;
          }
        }
        spool.emplace(options.spoolFolder);
      }
    }
    if (!step.body.empty()) {
      if (frame.request) {
        frame.body.append(step.body);
      } else {
        spool->Append(step.body);
      }
    }
    // step.body is a view into pending, so this erase must come after the appends. With 10 body
    // bytes due and 14 pending, 10 go and 4 stay for the next frame.
    connection.pending.erase(0, step.consumed);
    if (parser.state() == FrameParser::State::kBad) {
      connection.stats.SetCloseReason(CloseReason::kMalformedHeader);  // operator's reason
      throw parser.error();
    }
    if (parser.state() == FrameParser::State::kComplete) break;
  }
  buffer.clear();
  buffer.shrink_to_fit();
  // Erasing leaves the capacity as it was, so a string grown by body reads gives its memory back
  // here.
  if (connection.pending.capacity() > limits::kHeaderReadChunk * 2) {
    connection.pending.shrink_to_fit();
  }
  if (!frame.request) frame.upload.emplace(spool->Finish());
  return frame;
}

}  // namespace framechat
