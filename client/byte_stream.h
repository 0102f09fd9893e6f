#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/fd.h"

// The bytes under a FrameClient: a plain TCP socket or a TLS session over one. Both move bytes
// without waiting; the caller waits on fd() for what the last call asked for, so one framing
// loop serves both.
namespace framechat {

class ByteStream {
 public:
  // n > 0: bytes moved. n == 0 (reads only): the peer closed its side. n < 0: nothing can move
  // now; wait until fd() is ready for wait (POLLIN or POLLOUT: TLS may need to read to write).
  struct Io {
    ssize_t n;
    short wait;
  };

  explicit ByteStream(Fd fd) : fd_(std::move(fd)) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // A reset reads as the end of the stream. Write throws Error(kConnectionClosed) when the
  // peer is gone; both throw Error(kSocket) for other failures.
  virtual Io Read(char* data, std::size_t size) = 0;
  virtual Io Write(const char* data, std::size_t size) = 0;
  // Bytes that can be read now although a poll on fd() does not say so (TLS keeps decrypted
  // records of its own).
  virtual std::size_t Buffered() const { return 0; }
  virtual void ShutdownWrite();
  // Closes with a reset, as a killed client does.
  void Reset();

  int fd() const { return fd_.get(); }

 protected:
  Fd fd_;
};

// TCP as it is.
class PlainStream : public ByteStream {
 public:
  using ByteStream::ByteStream;
  Io Read(char* data, std::size_t size) override;
  Io Write(const char* data, std::size_t size) override;
};

}  // namespace framechat
