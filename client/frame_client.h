#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/fd.h"
#include "client/byte_stream.h"
#include "transport/exchange_file.h"
#include "transport/frame_parser.h"

// A blocking client connection that speaks transfer frames with the server's own codec. Used by
// the terminal client, the tests and the benchmarks.
namespace framechat {

struct Frame {
  HeaderFields fields;
  FrameHeader header;
  std::string body;
  // Set when the body was larger than Receive's maxBody: its bytes were read and dropped, so
  // body is empty and header.byteCount tells how large it was.
  bool bodyDropped = false;

  const std::string& kind() const { return header.kind; }
  // The body as exchange-file lines; throws Error(kEncoding) when it is not valid UTF-8.
  Lines lines() const { return DecodeExchangeFile(body); }
};

struct TlsSettings;

// Where and how to connect.
struct ConnectPlan {
  std::string host;
  uint16_t port = 0;
  // Bounds the wait for the connection to be accepted, and the TLS handshake (negative: no
  // limit).
  std::chrono::milliseconds timeout{-1};
  // Bounds the name lookup of a host that is no address (negative: the resolver's own limits).
  std::chrono::milliseconds lookupTimeout{-1};
  const TlsSettings* tls = nullptr;  // null: plain TCP
};

class FrameClient {
 public:
  FrameClient() = default;
  ~FrameClient();
  FrameClient(FrameClient&& other) noexcept;
  FrameClient& operator=(FrameClient&& other) noexcept;
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // Connects over TCP to a host name or an IPv4 or IPv6 address; throws Error(kSocket) on
  // failure. A timeout (not negative) bounds the wait for the connection to be accepted, the
  // name lookup aside.
  static FrameClient Connect(const std::string& host, uint16_t port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // As above, with a name lookup timeout and TLS when plan asks for them. Throws Error(kSocket)
  // with the reason in a user's words: the host not found, nothing listening, no answer in
  // time, a TLS refusal.
  static FrameClient Connect(const ConnectPlan& plan);

  // Sends a frame whose body is content, in one go.
  void SendFrame(const FrameFields& fields, std::string_view content);
  // Sends an exchange file of lines as the frame of fields.
  void SendLines(const FrameFields& fields, const Lines& lines);
  // Sends raw bytes, for tests that speak malformed frames.
  void SendRaw(std::string_view bytes);

  // Called after each block of a streamed body with the bytes sent so far and the total.
  using Progress = std::function<void(uint64_t sent, uint64_t total)>;
  // Streams the file at path as the frame of fields, block by block, without holding more
  // than one block in memory. Throws Error(kFileOpen) when the file cannot be opened,
  // Error(kFileTooLarge) when it is 2 GiB or larger (a byte count is a signed 32-bit number),
  // Error(kFileRead) when a read fails or it shrinks while it is sent, and Error(kSocket) when
  // the connection breaks.
  void SendFile(const FrameFields& fields, const std::filesystem::path& path,
                const Progress& progress = nullptr);

  // Every send fails with Error(kSocket) when the server takes no byte for this long (a
  // negative value waits without limit, the default). While a send waits, what the server
  // sends meanwhile is read and kept for Receive, so that neither side waits on the other.
  void SetSendStall(std::chrono::milliseconds stall) { sendStall_ = stall; }

  // Waits for the next whole frame. Nothing when the timeout passes first (a negative timeout
  // waits without limit; zero takes only what has already arrived). A frame half read when the
  // timeout passes is kept and completed by the next call. Throws Error(kConnectionClosed)
  // when the server closes the connection and the parser's error when the server sends
  // something that is no frame. A body larger than maxBody is read and dropped (bodyDropped).
  std::optional<Frame> Receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1),
                               uint64_t maxBody = uint64_t(1) << 31);

  // True when the server has closed the connection (within the timeout), having sent nothing
  // more; frames that still arrive are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);

  // Half-closes the sending side.
  void ShutdownWrite();
  // Closes with a reset, as a killed client does.
  void Reset();
  void Close();

  int fd() const { return stream_ ? stream_->fd() : -1; }
  // Bytes that wait to be read although a poll on fd() does not show them (TLS): a caller
  // that polls fd() must not wait while this is true.
  bool HasBuffered() const { return stream_ && stream_->Buffered() > 0; }
  // The local port of this connection, as the server sees it.
  uint16_t LocalPort() const;

 private:
  explicit FrameClient(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  // Waits until the stream can go on (wait: what it asked for), reading what arrives
  // meanwhile into pending_.
  void WaitWritable(short wait);
  void Stash(std::size_t limit);
  // Takes one whole header line, its LF included, out of pending_: nothing while its LF has not
  // arrived yet. Throws Error(kMaxLineLength) for a line longer than the server may send.
  std::optional<std::string> TakeHeaderLine();

  std::unique_ptr<ByteStream> stream_;
  std::string pending_;  // received, not yet parsed
  FrameParser parser_;
  Frame partial_;  // the frame being parsed, across calls of Receive
  std::chrono::milliseconds sendStall_{-1};
  bool inputEnded_ = false;  // the server closed its side while a send waited
  bool framed_ = false;      // a whole frame has arrived: the peer speaks frames
};

// Error(kConnectionClosed) for a peer that closed before sending any frame: a TLS port does
// that to a plain client.
Error ClosedBeforeFirstFrame();

}  // namespace framechat
