#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "transport/client_memory_budget.h"
#include "transport/connection.h"
#include "transport/frame_assembler.h"
#include "transport/limits.h"
#include "transport/outbox.h"
#include "transport/tls.h"
#include "transport/token_bucket.h"

namespace framechat {

class SocketConnection;

// What a handler did with a frame.
enum class FrameOutcome {
  kDone,   // handled completely: the connection goes on with its next frame
  kLater,  // taken elsewhere (slow work); the handler calls Resume() once it is answered
};

// What the server does in the life of one connection, all on that connection's strand:
// ServerConnect once, ServerExecute for each frame in arrival order, each handled completely
// before the next is looked at, then ServerDisconnect once.
class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  virtual void ServerConnect(SocketConnection& connection) = 0;
  // Handles one frame. Throws to end the connection.
  virtual FrameOutcome ServerExecute(SocketConnection& connection, ReceivedFrame& frame) = 0;
  virtual void ServerDisconnect(SocketConnection& connection) = 0;
};

struct ConnectionOptions {
  // Waiting bytes beyond maxQueuedBytes, or none of them taken for noProgress: closed. A begun
  // frame silent for frameStall: closed. No new frame is read while more than readPauseBytes
  // waits.
  std::size_t maxQueuedBytes = limits::kMaxQueuedBytes;
  std::chrono::milliseconds noProgress = limits::kOutputNoProgress;
  std::chrono::milliseconds frameStall = limits::kFrameStall;
  std::size_t readPauseBytes = limits::kReadPauseBytes;
  // A begun frame must average at least minFrameRate bytes a second once minRateGrace has
  // passed since its first byte; 0: no such rule.
  std::size_t minFrameRate = 0;
  std::chrono::milliseconds minRateGrace = limits::kMinFrameRateGrace;
  // Bytes a second a sender may have delivered (size times recipients), and the burst it may
  // take at once; rate 0: no flood control.
  uint64_t floodRate = 0;
  uint64_t floodBurst = 0;
  // What every client holds together; null: not counted.
  ClientMemoryBudget* budget = nullptr;
  FrameOptions frames;
  // TLS connections: the session's settings (null: plain TCP), the time a handshake may take,
  // and who is told when one fails (the peer as "ip:port", and why).
  asio::ssl::context* tls = nullptr;
  std::chrono::milliseconds handshakeTimeout = limits::kTlsHandshakeTimeout;
  std::function<void(const std::string& peer, const std::string& why)> handshakeFailed;
};

// A connection over an accepted TCP socket, driven by the network threads: its reading, its
// timers and its close run on its own strand, one step at a time. Anyone may queue frames and
// flush; a flush writes at once as far as the socket takes it, and the rest goes out from the
// strand as the peer makes room. Other threads never close the socket: they mark the
// connection closing, and its strand closes it.
class SocketConnection final : public Connection, public MemoryHolder {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  SocketConnection(asio::io_context& context, asio::ip::tcp::socket socket, std::string peerIp, uint16_t peerPort,
                   ConnectionHandlers& handlers, const ConnectionOptions& options,
                   std::function<void(SocketConnection&)> ended,
                   std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~SocketConnection() override;

  // Runs ServerConnect, then reads frames until the connection ends; ended is called last.
  void Start();

  void Enqueue(SharedFrame frame) override;
  void Flush() override;
  void MarkClosing() override;
  bool IsClosing() const override { return closing_.load(std::memory_order_acquire); }

  // A frame the handler took elsewhere is answered: the next one is looked at. Any thread.
  void Resume();
  // Runs work on the strand once time has come, or at once when the connection is closing
  // meanwhile. For a handler that holds its frame (after kLater).
  void RunAt(Clock::time_point time, std::function<void()> work);
  Strand& strand() { return strand_; }

  // True when bytes already read wait to be looked at. Strand only.
  bool MoreInputBuffered() const { return !unread_.empty() || !pending_.empty(); }

  // Why the server closed the connection for its output, or empty.
  std::string DropReason();
  // Bytes that were waiting then.
  std::size_t DroppedBytes();
  // Bytes waiting to go out now.
  std::size_t QueuedBytes() override;

 private:
  // Strand only, all of them.
  void Handshake();
  void OnHandshakeTimer(const std::error_code& error);
  void ReadTls();
  void WriteTls();
  void WaitForInput();
  void OnReadable(const std::error_code& error);
  void OnRead(const std::error_code& error, std::size_t n);
  // Has this thread's sweep give the read buffer back once the connection goes quiet.
  void WatchReadBuffer();
  static void ArmReadBufferSweep();
  void ReleaseReadBuffer();
  void NoteInput();
  // Bytes read: handled now, or kept behind the frames the connection holds. True when it may
  // read on.
  bool TakeInput(std::string_view bytes);
  // The input ended (the peer closed, or the network failed): the connection closes.
  void EndOfInput(CloseReason reason);
  void ReportHandshakeFailure(const std::string& why);
  void Process(std::string_view input);
  void ArmStallTimer();
  void OnStallTimer(const std::error_code& error);
  void StopFromStrand();
  void BeginClose();
  void FinishClose();
  void WaitWritable();
  void OnWritable(const std::error_code& error);
  void ArmProgressTimer();
  void OnProgressTimer(const std::error_code& error);
  void OnFloodTimer();
  // Tells the budget what the connection holds now; true when the budget is exceeded.
  bool ChargeLocked() REQUIRES(mutex_);
  // Queued bytes with the cost of their queue entries, for the connection's own limit.
  std::size_t QueueCostLocked() const REQUIRES(mutex_);
  void CloseForMemory() override;

  // Writes until the queue is empty (false) or the socket is full (true). Releases mutex_
  // around each system call. Needs writing_ set by the caller.
  bool WriteQueued() REQUIRES(mutex_);
  // After a write found the queue empty: what the strand waits for may go on.
  void AfterDrainedLocked() REQUIRES(mutex_);
  void CloseLocked(std::string reason) REQUIRES(mutex_);
  // Whether the strand has closed the socket, for its steps that do not hold mutex_.
  bool SocketClosed() EXCLUDES(mutex_);
  // Bytes waiting to go out: queued frames, and those a TLS write took but the socket has not.
  std::size_t WaitingLocked() const REQUIRES(mutex_) {
    return queue_.bytes() + tlsUnsent_.size() - tlsSent_;
  }
  void PostToStrand(void (SocketConnection::*step)());
  std::shared_ptr<SocketConnection> self() {
    return std::static_pointer_cast<SocketConnection>(shared_from_this());
  }

  asio::ip::tcp::socket socket_;
  const int fd_;  // the socket's, for the writers on other threads
  asio::io_context& context_;
  Strand strand_;
  ConnectionHandlers& handlers_;
  const ConnectionOptions& options_;
  std::function<void(SocketConnection&)> ended_;
  std::atomic<bool> closing_{false};

  // The strand's own.
  FrameAssembler assembler_;
  std::string pending_;  // bytes read after the frame a handler took elsewhere
  std::string_view unread_;  // the rest of the input while a frame is handled
  std::unique_ptr<char[]> readBuffer_;  // while the connection is active only
  asio::steady_timer stallTimer_;
  asio::steady_timer progressTimer_;
  std::unique_ptr<asio::steady_timer> turnTimer_;  // only while a handler waits for a time
  Clock::time_point lastInput_{};
  Clock::time_point previousInput_{};  // the read before, to tell a chatting client
  bool reading_ = false;     // a wait for input is armed
  bool handedOff_ = false;   // a handler holds a frame (kLater)
  bool stallArmed_ = false;
  bool progressArmed_ = false;
  bool started_ = false;  // ServerConnect has run
  // The frame in progress: when its first byte came, and its bytes so far (the rate rule).
  Clock::time_point frameStart_{};
  uint64_t frameBytes_ = 0;
  TokenBucket flood_;
  std::unique_ptr<asio::steady_timer> floodTimer_;  // only while a sender waits for its rate
  bool floodWaiting_ = false;
  // Input held for the frame in progress and for bytes read ahead; written on the strand,
  // read by whoever charges the budget.
  std::atomic<std::size_t> inputHeld_{0};
  bool closeBegun_ = false;
  bool writeWaitArmed_ = false;
  bool demoting_ = false;  // the read was cancelled to give its buffer back
  bool quiet_ = false;     // the next wait is without a buffer
  // The TLS settings this session began with, kept while it lives (a reload may replace the
  // listener's); null when options.tls serves or on a plain connection.
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<TlsSession> tls_;  // null on a plain connection
  bool handshaken_ = false;

  Mutex mutex_;  // never held while waiting for anything
  OutputQueue queue_ GUARDED_BY(mutex_);
  // A thread writes from the queue, or the strand waits for room.
  bool writing_ GUARDED_BY(mutex_) = false;
  // The strand stopped reading until the queue drains.
  bool readPaused_ GUARDED_BY(mutex_) = false;
  // Ended: the close waits for the queue to go out.
  bool draining_ GUARDED_BY(mutex_) = false;
  bool socketClosed_ GUARDED_BY(mutex_) = false;
  // A thread is in sendmsg with the lock released.
  bool inSend_ GUARDED_BY(mutex_) = false;
  // The close waits for that send to come back.
  bool finishPending_ GUARDED_BY(mutex_) = false;
  Clock::time_point lastProgress_ GUARDED_BY(mutex_){};
  // Bytes the kernel still held for the peer at the last look.
  int kernelUnsent_ GUARDED_BY(mutex_) = 0;
  // Plaintext taken from the queue for TLS records, and how much of it the session has taken.
  // Only the strand writes TLS; the lock guards them because others read the sizes.
  std::string tlsUnsent_ GUARDED_BY(mutex_);
  std::size_t tlsSent_ GUARDED_BY(mutex_) = 0;
  std::string dropReason_ GUARDED_BY(mutex_);
  std::size_t droppedBytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace framechat
