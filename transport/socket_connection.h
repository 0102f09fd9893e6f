#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "transport/connection.h"
#include "transport/fd.h"
#include "transport/frame_parser.h"

namespace framechat {

class OutputWatcher;

// A connection over an accepted TCP socket. Its descriptor lives as long as the object:
// other threads only mark it closing, which shuts the socket down and so wakes the owner's
// blocked read and fails every later write. Socket numbers are reused, so nobody close()s it.
//
// Output: frames wait in the queue; whoever flushes writes them without blocking. When the
// socket is full the connection is handed to the OutputWatcher, which writes the rest as the
// peer makes room. One writer at a time, so frames never interleave.
class SocketConnection final : public Connection {
 public:
  struct OutputLimits {
    std::size_t maxBytes;                // waiting bytes beyond this close the connection
    std::chrono::milliseconds noProgress;  // waiting bytes and none taken for this long: closed
  };

  SocketConnection(Fd fd, std::string peerIp, uint16_t peerPort, OutputWatcher& watcher,
                   OutputLimits limits);
  ~SocketConnection() override;

  void Enqueue(SharedFrame frame) override;
  void Flush() override;
  void MarkClosing() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }
  std::size_t QueuedBytes() override;

  int fd() const { return fd_.get(); }

  // Blocks until bytes arrive. Returns 0 when the peer has closed; throws Error(kSocket) on a
  // network failure or when timeout (if not negative) passes with nothing. Owner thread only.
  std::size_t Read(char* buffer, std::size_t capacity, std::chrono::milliseconds timeout);

  // Waits while more than bytes wait to go out, or until the connection is closing. The owner
  // reads no new request meanwhile, so a client that does not read its replies cannot make
  // them pile up. Owner thread only.
  void WaitForOutputAtMost(std::size_t bytes);
  // True when more than bytes wait to go out.
  bool OutputAbove(std::size_t bytes);

  // Why the server closed the connection on its own (too slow a reader), or empty.
  std::string DropReason();
  // Bytes that were waiting when the server closed it for not reading.
  std::size_t DroppedBytes();

  // The watcher's side: writes what it can; true while bytes still wait for room.
  bool FlushWhenWritable();
  // True when bytes have waited with no progress for longer than the limit; marks the
  // connection closing with its reason then.
  bool CloseIfStalled(Clock::time_point now);

  // Input that arrived after the end of the last frame, and the parser of the frame in
  // progress. Owner thread only.
  std::string pending;
  FrameParser parser;
  // Connections this connection's thread gave frames to and flushes before it next waits, so
  // that requests already here are answered first and many frames leave in one write.
  std::vector<std::shared_ptr<Connection>> deferredFlush;
  unsigned deferredFrames = 0;

 private:
  // Writes until the queue is empty (false) or the socket is full (true). Releases lock around
  // each system call. REQUIRES: lock held on mutex_, writing_ set by the caller.
  bool WriteQueued(std::unique_lock<std::mutex>& lock);
  void CloseLocked(std::string reason);
  // Frees what waits to go out, unless a writer is using it. REQUIRES: mutex_ held.
  void DropQueueLocked();

  Fd fd_;
  std::atomic<bool> closing_{false};
  OutputWatcher& watcher_;
  const OutputLimits limits_;

  std::mutex mutex_;  // guards everything below; never held while waiting for anything
  std::condition_variable drained_;
  OutputQueue queue_;
  bool writing_ = false;  // a thread is writing from the queue
  bool watched_ = false;  // the socket was full: the watcher writes until the queue is empty
  Clock::time_point lastProgress_{};
  std::string dropReason_;
  std::size_t droppedBytes_ = 0;
  int kernelUnsent_ = 0;  // bytes the kernel still held for the peer at the last look
};

}  // namespace framechat
