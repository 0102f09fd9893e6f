#include "transport/socket_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "transport/limits.h"
#include "transport/log_events.h"

namespace framechat {

namespace {
// Vectors gathered into one write: enough to empty a queue of small frames in one call.
constexpr int kWriteVectors = 64;

// One read buffer per network thread, so that an idle connection holds none.
char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[limits::kBodyReadChunk]);
  return buffer.get();
}

// Connections of this network thread that read into a buffer of their own: once a second
// (only while there are any) those quiet for longer give their buffer back and wait without
// one, so that a client that chatted and then went idle holds no buffer.
struct ReadBuffers {
  std::unique_ptr<asio::steady_timer> timer;
  std::vector<std::weak_ptr<SocketConnection>> holders;
  std::size_t held = 0;  // buffers held now: the sweep stops when none is
  bool armed = false;
};
thread_local ReadBuffers readBuffers;

// How often a connection whose peer takes nothing is looked at: a stall is closed within this
// of its limit.
std::chrono::milliseconds ProgressCheck(std::chrono::milliseconds noProgress) {
  return std::clamp(noProgress / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

// "10 s", or "250 ms" for a shortened time.
std::string HandshakeTimeText(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}
}  // namespace

SocketConnection::SocketConnection(asio::io_context& context, asio::ip::tcp::socket socket, std::string peerIp,
                                   uint16_t peerPort, ConnectionHandlers& handlers,
                                   const ConnectionOptions& options,
                                   std::function<void(SocketConnection&)> ended,
                                   std::shared_ptr<asio::ssl::context> tls)
    : Connection(std::move(peerIp), peerPort),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      context_(context),
      strand_(asio::make_strand(context)),
      handlers_(handlers),
      options_(options),
      ended_(std::move(ended)),
      assembler_(options.frames),
      stallTimer_(context),
      progressTimer_(context),
      flood_(options.floodRate, options.floodBurst),
      tlsContext_(std::move(tls)) {
  if (asio::ssl::context* settings = tlsContext_ ? tlsContext_.get() : options.tls) {
    tls_ = std::make_unique<TlsSession>(*settings, fd_);
  }
  if (options.budget) options.budget->Register(*this);
}

SocketConnection::~SocketConnection() {
  if (options_.budget) options_.budget->Unregister(*this);
}

void SocketConnection::PostToStrand(void (SocketConnection::*step)()) {
  asio::post(strand_, [self = self(), step] { ((*self).*step)(); });
}

void SocketConnection::Start() {
  if (tls_) {
    asio::post(strand_, [self = self()] {
      if (self->handshaken_) return;  // marked closing before it began
      // A peer that never finishes its handshake cannot hold the descriptor.
      self->stallTimer_.expires_after(self->options_.handshakeTimeout);
      self->stallTimer_.async_wait(asio::bind_executor(
          self->strand_, [self](const std::error_code& error) { self->OnHandshakeTimer(error); }));
      self->Handshake();
    });
    return;
  }
  asio::post(strand_, [self = self()] {
    // The one catch site of a connection's strand: any failure ends this connection only.
    self->started_ = true;
    try {
      self->handlers_.ServerConnect(*self);
    } catch (...) {
      self->MarkClosing();
    }
    self->WaitForInput();
  });
}

// ---- TLS, on the strand ----

void SocketConnection::Handshake() {
  if (handshaken_ || SocketClosed()) return;
  const TlsSession::Status status = tls_->Handshake();
  if (status == TlsSession::Status::kWantRead || status == TlsSession::Status::kWantWrite) {
    socket_.async_wait(status == TlsSession::Status::kWantRead
                           ? asio::ip::tcp::socket::wait_read
                           : asio::ip::tcp::socket::wait_write,
                       asio::bind_executor(strand_, [self = self()](const std::error_code& error) {
                         if (error) {
                           if (!self->handshaken_) self->ReportHandshakeFailure(error.message());
                           self->handshaken_ = true;
                           self->FinishClose();
                           return;
                         }
                         self->Handshake();
                       }));
    return;
  }
  handshaken_ = true;
  stallTimer_.cancel();
  if (status != TlsSession::Status::kDone) {
    ReportHandshakeFailure(status == TlsSession::Status::kClosed ? "the peer closed the session"
                                                                 : tls_->error());
    FinishClose();
    return;
  }
  // Encrypted from here on: the connection starts as a plain one does.
  started_ = true;
  try {
    handlers_.ServerConnect(*this);
  } catch (...) {
    MarkClosing();
  }
  WaitForInput();
}

void SocketConnection::ReportHandshakeFailure(const std::string& why) {
  if (options_.handshakeFailed) options_.handshakeFailed(events::Peer(*this), why);
}

void SocketConnection::OnHandshakeTimer(const std::error_code& error) {
  if (error || handshaken_ || SocketClosed()) return;
  handshaken_ = true;
  ReportHandshakeFailure("not finished within " + HandshakeTimeText(options_.handshakeTimeout));
  std::error_code ignored;
  socket_.cancel(ignored);  // the handshake's wait ends too
  FinishClose();
}

void SocketConnection::ReadTls() {
  char* buffer = ReadBuffer();
  for (;;) {
    std::size_t n = 0;
    const TlsSession::Status status = tls_->Read(buffer, limits::kBodyReadChunk, n);
    if (status == TlsSession::Status::kWantRead) return WaitForInput();
    if (status == TlsSession::Status::kWantWrite) {
      // The session must send something of its own first (the answer to a key update), and
      // the socket is full: read on once it has room.
      reading_ = true;
      socket_.async_wait(asio::ip::tcp::socket::wait_write,
                         asio::bind_executor(strand_, [self = self()](const std::error_code& error) {
                           self->OnReadable(error);
                         }));
      return;
    }
    if (status != TlsSession::Status::kDone) {
      // Closed, failed, or a renegotiation asked for.
      return EndOfInput(status == TlsSession::Status::kClosed ? CloseReason::kPeerClosed
                                                              : CloseReason::kError);
    }
    if (!TakeInput(std::string_view(buffer, n))) return;
    // The session may hold more plaintext than the socket shows: read until it wants more.
    MutexLock lock(mutex_);
    if (WaitingLocked() > options_.readPauseBytes) break;
  }
  WaitForInput();
}

void SocketConnection::WriteTls() {
  MutexLock lock(mutex_);
  for (;;) {
    if (socketClosed_) return;
    if (IsClosing()) {
      queue_.Clear();
      tlsUnsent_.clear();
      tlsSent_ = 0;
      break;
    }
    if (tlsSent_ == tlsUnsent_.size()) {
      // The next records' worth of frames, copied: the session may need the same bytes again.
      tlsUnsent_.clear();
      tlsSent_ = 0;
      iovec vectors[kWriteVectors];
      const int n = queue_.Gather(vectors, kWriteVectors);
      std::size_t taken = 0;
      for (int i = 0; i < n && taken < limits::kTlsWriteBytes; ++i) {
        const std::size_t part =
            std::min(vectors[i].iov_len, limits::kTlsWriteBytes - taken);
        tlsUnsent_.append(static_cast<const char*>(vectors[i].iov_base), part);
        taken += part;
      }
      queue_.Consume(taken);
      if (tlsUnsent_.empty()) break;
    }
    const std::string_view rest = std::string_view(tlsUnsent_).substr(tlsSent_);
    std::size_t written = 0;
    TlsSession::Status status;
    {
      MutexUnlock unlocked(mutex_);
      status = tls_->Write(rest.data(), rest.size(), written);
    }
    if (status == TlsSession::Status::kDone) {
      ConnectionStats::Add(stats.bytesOut, written);  // operator counters
      tlsSent_ += written;
      lastProgress_ = Clock::now();
      ChargeLocked();
      continue;
    }
    if (status == TlsSession::Status::kWantWrite) {
      lock.Unlock();
      ArmProgressTimer();
      if (writeWaitArmed_) return;
      writeWaitArmed_ = true;
      socket_.async_wait(asio::ip::tcp::socket::wait_write,
                         asio::bind_executor(strand_, [self = self()](const std::error_code&) {
                           self->writeWaitArmed_ = false;
                           self->WriteTls();
                         }));
      return;
    }
    // The peer is gone, or the session failed: nothing queued can reach it any more.
    queue_.Clear();
    tlsUnsent_.clear();
    tlsSent_ = 0;
    closing_ = true;
    break;
  }
  if (tlsUnsent_.size() == tlsSent_) {
    std::string().swap(tlsUnsent_);  // an idle connection keeps no record buffer
    tlsSent_ = 0;
  }
  writing_ = false;
  AfterDrainedLocked();
  if (IsClosing() && !closeBegun_ && !reading_ && !handedOff_) {
    lock.Unlock();
    BeginClose();
  }
}

// ---- input, on the strand ----

void SocketConnection::WaitForInput() {
  if (IsClosing()) return BeginClose();
  // A read armed already goes on; a second one would take bytes out of their order.
  if (reading_) return;
  if (!pending_.empty()) {
    // Bytes read before a handler took a frame elsewhere come first.
    std::string input;
    input.swap(pending_);
    Process(input);
    if (handedOff_ || floodWaiting_ || closeBegun_) return;
  }
  {
    MutexLock lock(mutex_);
    if (WaitingLocked() > options_.readPauseBytes && !IsClosing()) {
      // A client that does not read its replies cannot make them pile up: no new frame is
      // read until they have gone (the writer resumes the reading).
      readPaused_ = true;
      return;
    }
  }
  if (tls_ && tls_->Buffered()) {
    // Plaintext the session already holds shows on no socket.
    reading_ = true;
    asio::post(strand_, [self = self()] { self->OnReadable({}); });
    return;
  }
  reading_ = true;
  const bool quiet = std::exchange(quiet_, false);
  if (!tls_ && !quiet && Clock::now() - lastInput_ < limits::kActiveReadWindow &&
      lastInput_ - previousInput_ < limits::kActiveReadWindow) {
    // A connection that has just sent something twice in a row is likely to send more soon: it
    // reads into a buffer of its own, which the event loop fills as soon as bytes arrive, with no system
    // call to arm the wait. An idle connection waits without one (below), so that it holds
    // no buffer.
    if (!readBuffer_) {
      readBuffer_ = std::make_unique<char[]>(limits::kActiveReadBuffer);
      ++readBuffers.held;
      WatchReadBuffer();
    }
    socket_.async_read_some(
        asio::buffer(readBuffer_.get(), limits::kActiveReadBuffer),
        asio::bind_executor(strand_, [self = self()](const std::error_code& error, std::size_t n) {
          self->OnRead(error, n);
        }));
    return;
  }
  ReleaseReadBuffer();
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     asio::bind_executor(strand_, [self = self()](const std::error_code& error) {
                       self->OnReadable(error);
                     }));
}

bool SocketConnection::TakeInput(std::string_view bytes) {
  ConnectionStats::Add(stats.bytesIn, bytes.size());  // operator counters
  NoteInput();
  if (handedOff_ || floodWaiting_) {
    // Bytes that came while the connection holds its frames come after those it holds.
    pending_.append(bytes);
    return false;
  }
  Process(bytes);
  return !handedOff_ && !floodWaiting_ && !closeBegun_;
}

void SocketConnection::EndOfInput(CloseReason reason) {
  // Between frames the reason stands; in the middle of one, the frame was cut short.
  stats.SetCloseReason(assembler_.inProgress() ? CloseReason::kHalfSentFrame : reason);
  BeginClose();
}

void SocketConnection::NoteInput() {
  previousInput_ = lastInput_;
  lastInput_ = Clock::now();
}

void SocketConnection::ReleaseReadBuffer() {
  if (!readBuffer_) return;
  readBuffer_.reset();
  // The last buffer of this thread given back: nothing is left to sweep, and no timer keeps
  // the loop from ending at the stop.
  if (--readBuffers.held == 0 && readBuffers.timer) readBuffers.timer->cancel();
}

void SocketConnection::WatchReadBuffer() {
  ReadBuffers& buffers = readBuffers;
  buffers.holders.push_back(self());
  if (!buffers.timer) buffers.timer = std::make_unique<asio::steady_timer>(context_);
  ArmReadBufferSweep();
}

void SocketConnection::ArmReadBufferSweep() {
  ReadBuffers& buffers = readBuffers;
  if (buffers.armed || buffers.holders.empty()) return;
  buffers.armed = true;
  buffers.timer->expires_after(limits::kReadBufferQuiet);
  buffers.timer->async_wait([](const std::error_code& error) {
    ReadBuffers& mine = readBuffers;
    mine.armed = false;
    if (error) return;
    const auto now = Clock::now();
    std::vector<std::weak_ptr<SocketConnection>> still;
    for (auto& weak : mine.holders) {
      auto c = weak.lock();
      if (!c || !c->readBuffer_) continue;
      if (now - c->lastInput_ < limits::kReadBufferQuiet || c->assembler_.inProgress()) {
        still.push_back(std::move(weak));
        continue;
      }
      asio::post(c->strand_, [c] {
        // Its read is cancelled and armed again, without the buffer.
        if (c->reading_ && c->readBuffer_ && !c->closeBegun_ && !c->assembler_.inProgress()) {
          c->demoting_ = true;
          std::error_code ignored;
          c->socket_.cancel(ignored);
        }
      });
    }
    mine.holders = std::move(still);
    ArmReadBufferSweep();
  });
}

void SocketConnection::OnRead(const std::error_code& error, std::size_t n) {
  reading_ = false;
  if (IsClosing()) return BeginClose();
  if (demoting_) {
    demoting_ = false;
    if (error == asio::error::operation_aborted) {
      quiet_ = true;  // the next wait holds no buffer
      return WaitForInput();
    }
  }
  if (error) {
    // The peer closed, or the network failed.
    return EndOfInput(error == asio::error::eof ? CloseReason::kPeerClosed : CloseReason::kError);
  }
  if (TakeInput(std::string_view(readBuffer_.get(), n))) WaitForInput();
}

void SocketConnection::OnReadable(const std::error_code& error) {
  reading_ = false;
  if (error || IsClosing()) return BeginClose();
  if (tls_) return ReadTls();
  char* buffer = ReadBuffer();
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, limits::kBodyReadChunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitForInput();
  if (n <= 0) {
    // The peer closed, or the network failed.
    return EndOfInput(n == 0 ? CloseReason::kPeerClosed : CloseReason::kError);
  }
  if (TakeInput(std::string_view(buffer, static_cast<std::size_t>(n)))) WaitForInput();
}

void SocketConnection::Process(std::string_view input) {
  bool feeding = false;
  try {
    while (!input.empty()) {
      feeding = true;
      if (!assembler_.inProgress()) {
        // Now, not the read's time: bytes read before a wait of the server's begin their frame
        // only when it looks at them.
        frameStart_ = Clock::now();
        frameBytes_ = 0;
      }
      const std::size_t taken = assembler_.Feed(input);
      frameBytes_ += taken;
      input.remove_prefix(taken);
      feeding = false;
      if (!assembler_.complete()) continue;
      ReceivedFrame frame = assembler_.Take();
      unread_ = input;  // what a handler that looks ahead (MoreInputBuffered) sees
      DeliveryMeter::Take();  // what others queued on this thread is not this sender's
      const FrameOutcome outcome = handlers_.ServerExecute(*this, frame);
      const uint64_t delivered = DeliveryMeter::Take();
      unread_ = {};
      if (IsClosing()) return BeginClose();
      if (outcome == FrameOutcome::kLater) {
        pending_.assign(input);
        handedOff_ = true;
        return;
      }
      const auto wait = flood_.Take(delivered, Clock::now());
      if (wait.count() > 0) {
        // Over its rate: the sender's next frame is read once the debt is paid.
        pending_.assign(input);
        floodWaiting_ = true;
        floodTimer_ = std::make_unique<asio::steady_timer>(strand_, wait);
        floodTimer_->async_wait(asio::bind_executor(
            strand_, [self = self()](const std::error_code&) { self->OnFloodTimer(); }));
        return;
      }
    }
  } catch (...) {
    // A bad frame, a refused upload, a failed handler: this connection ends, nothing else.
    stats.SetCloseReason(feeding ? assembler_.failure() : CloseReason::kError);
    unread_ = {};
    assembler_.Abandon();
    MarkClosing();
    return BeginClose();
  }
  if (assembler_.inProgress()) ArmStallTimer();
  if (options_.budget) {
    inputHeld_.store(assembler_.HeldBytes() + pending_.capacity(), std::memory_order_relaxed);
    bool over;
    {
      MutexLock lock(mutex_);
      over = ChargeLocked();
    }
    if (over) options_.budget->Enforce();
  }
}

void SocketConnection::OnFloodTimer() {
  floodWaiting_ = false;
  floodTimer_.reset();
  // The server did not read meanwhile: that silence is not the sender's.
  lastInput_ = Clock::now();
  if (!closeBegun_) WaitForInput();
}

void SocketConnection::Resume() {
  asio::post(strand_, [self = self()] {
    self->handedOff_ = false;
    self->turnTimer_.reset();
    self->WaitForInput();
  });
}

void SocketConnection::RunAt(Clock::time_point time, std::function<void()> work) {
  if (IsClosing() || time <= Clock::now()) {
    asio::post(strand_, std::move(work));
    return;
  }
  turnTimer_ = std::make_unique<asio::steady_timer>(strand_, time);
  turnTimer_->async_wait(
      asio::bind_executor(strand_, [work = std::move(work)](const std::error_code&) { work(); }));
}

void SocketConnection::ArmStallTimer() {
  if (stallArmed_) return;
  stallArmed_ = true;
  auto at = lastInput_ + options_.frameStall;
  if (options_.minFrameRate > 0) {
    // When the bytes so far stop covering the least average rate.
    const auto covered = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frameBytes_) /
                                      static_cast<double>(options_.minFrameRate)));
    at = std::min(at, frameStart_ + std::max<Clock::duration>(options_.minRateGrace, covered));
  }
  stallTimer_.expires_at(at);
  stallTimer_.async_wait(asio::bind_executor(
      strand_, [self = self()](const std::error_code& error) { self->OnStallTimer(error); }));
}

void SocketConnection::OnStallTimer(const std::error_code& error) {
  stallArmed_ = false;
  if (error || closeBegun_ || !assembler_.inProgress()) return;
  const auto now = Clock::now();
  bool paused;
  {
    MutexLock lock(mutex_);
    paused = readPaused_;
  }
  if (paused && options_.minFrameRate > 0) {
    // Not read while its replies wait: the rate is measured again from when reading goes on.
    frameStart_ = now;
    frameBytes_ = 0;
  }
  if (now - lastInput_ >= options_.frameStall) {
    // A half-sent frame cannot hold the connection forever.
    stats.SetCloseReason(CloseReason::kHalfSentFrame);
    MarkClosing();
    return;
  }
  if (options_.minFrameRate > 0 && now - frameStart_ >= options_.minRateGrace) {
    // Nor can one trickled a byte at a time: past its first moments it must keep moving.
    const double seconds = std::chrono::duration<double>(now - frameStart_).count();
    if (static_cast<double>(frameBytes_) < seconds * static_cast<double>(options_.minFrameRate)) {
      stats.SetCloseReason(CloseReason::kSlowFrame);
      MarkClosing();
      return;
    }
  }
  ArmStallTimer();
}

// ---- closing, on the strand ----

void SocketConnection::MarkClosing() {
  {
    MutexLock lock(mutex_);
    CloseLocked("");
  }
  PostToStrand(&SocketConnection::StopFromStrand);
}

void SocketConnection::CloseLocked(std::string reason) {
  if (!closing_.exchange(true, std::memory_order_acq_rel) && !reason.empty()) {
    dropReason_ = std::move(reason);
  }
  // Fails every later write at once; the descriptor stays open until the strand closes it.
  if (!socketClosed_) ::shutdown(fd_, SHUT_RDWR);
  // A writer in the middle of a send still points into the frames it gathered; it drops the
  // queue itself once it sees the connection closing.
  if (!writing_) queue_.Clear();
}

void SocketConnection::StopFromStrand() {
  if (tls_ && !handshaken_) {
    // Marked during its handshake: it never became a client.
    handshaken_ = true;
    FinishClose();
    return;
  }
  // Marked before it started: it starts all the same, and ends as soon as it has.
  if (!started_) return;
  if (closeBegun_) {
    // Ended already, waiting for its output: that is dropped now.
    MutexLock lock(mutex_);
    if (draining_ && !writing_) {
      lock.Unlock();
      FinishClose();
    }
    return;
  }
  if (turnTimer_) turnTimer_->cancel();
  if (handedOff_) return;  // the handler resumes it, and it ends then
  if (floodWaiting_) {
    floodTimer_->cancel();  // its handler ends it
    return;
  }
  if (reading_) {
    socket_.cancel();  // the read's handler ends it
    return;
  }
  BeginClose();
}

void SocketConnection::BeginClose() {
  if (closeBegun_) return;
  closeBegun_ = true;
  stallTimer_.cancel();
  assembler_.Abandon();  // a frame cut short by the close is no frame
  inputHeld_.store(0, std::memory_order_relaxed);
  if (turnTimer_) turnTimer_->cancel();
  if (floodTimer_) floodTimer_->cancel();
  try {
    handlers_.ServerDisconnect(*this);
  } catch (...) {
  }
  // Replies to a client that closed its side after its last request still reach it, unless
  // it stops reading them (the no-progress rule then closes it).
  Flush();
  MutexLock lock(mutex_);
  if (writing_ && WaitingLocked() > 0 && !IsClosing()) {
    draining_ = true;
    return;
  }
  lock.Unlock();
  FinishClose();
}

void SocketConnection::FinishClose() {
  progressTimer_.cancel();
  stallTimer_.cancel();
  ReleaseReadBuffer();
  {
    MutexLock lock(mutex_);
    if (socketClosed_) return;
    closing_ = true;
    if (inSend_) {
      // Another thread's send still reads the queued frames and uses the descriptor: the
      // socket is closed once it is back, never under it (its number could go to a newcomer).
      finishPending_ = true;
      return;
    }
    queue_.Clear();
    tlsUnsent_.clear();
    tlsSent_ = 0;
    if (options_.budget) options_.budget->Release(*this);
    // A session that was set up says it ends (close_notify), as far as the socket takes it.
    if (tls_ && started_) tls_->Shutdown();
    socketClosed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
  }
  if (ended_) ended_(*this);
}

// ---- output, from any thread ----

std::string SocketConnection::DropReason() {
  MutexLock lock(mutex_);
  return dropReason_;
}

std::size_t SocketConnection::DroppedBytes() {
  MutexLock lock(mutex_);
  return droppedBytes_;
}

bool SocketConnection::SocketClosed() {
  MutexLock lock(mutex_);
  return socketClosed_;
}

std::size_t SocketConnection::QueuedBytes() {
  MutexLock lock(mutex_);
  return WaitingLocked();
}

std::size_t SocketConnection::QueueCostLocked() const {
  return WaitingLocked() + queue_.frames() * limits::kQueueEntryCost;
}

bool SocketConnection::ChargeLocked() {
  if (!options_.budget) return false;
  // A closing connection's queue is on its way out: it no longer counts against the others.
  const std::size_t held =
      IsClosing() ? 0 : QueueCostLocked() + inputHeld_.load(std::memory_order_relaxed);
  return options_.budget->Set(*this, held);
}

void SocketConnection::CloseForMemory() {
  {
    MutexLock lock(mutex_);
    if (socketClosed_) return;
    stats.SetCloseReason(CloseReason::kMemoryBudget);
    droppedBytes_ = WaitingLocked();
    CloseLocked("it held the most of the clients' memory when all of it was in use");
    options_.budget->Release(*this);
  }
  PostToStrand(&SocketConnection::StopFromStrand);
}

void SocketConnection::Enqueue(SharedFrame frame) {
  bool overLimit = false;
  bool overBudget = false;
  {
    MutexLock lock(mutex_);
    if (IsClosing()) return;
    if (WaitingLocked() == 0) lastProgress_ = Clock::now();
    queue_.Push(std::move(frame));
    ConnectionStats::Add(stats.framesOut, 1);  // operator counters
    if (QueueCostLocked() > options_.maxQueuedBytes) {
      stats.SetCloseReason(CloseReason::kQueueOverLimit);
      droppedBytes_ = WaitingLocked();
      CloseLocked("more than " + std::to_string(options_.maxQueuedBytes >> 20) +
                  " MiB waiting to be sent");
      overLimit = true;
    }
    overBudget = ChargeLocked();
  }
  if (overLimit) PostToStrand(&SocketConnection::StopFromStrand);
  if (overBudget) options_.budget->Enforce();
}

void SocketConnection::Flush() {
  MutexLock lock(mutex_);
  if (writing_ || queue_.empty() || socketClosed_) return;
  writing_ = true;
  if (tls_) {
    // A TLS session is the strand's alone.
    lock.Unlock();
    PostToStrand(&SocketConnection::WriteTls);
    return;
  }
  if (!WriteQueued()) {
    writing_ = false;
    AfterDrainedLocked();
    return;
  }
  // The socket is full: the strand waits for room and writes the rest.
  lock.Unlock();
  PostToStrand(&SocketConnection::WaitWritable);
}

bool SocketConnection::WriteQueued() {
  iovec vectors[kWriteVectors];
  while (!queue_.empty()) {
    if (IsClosing() || socketClosed_) {
      queue_.Clear();
      return false;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(queue_.Gather(vectors, kWriteVectors));
    // Others may queue meanwhile; the bytes gathered stay put, as only the writer removes.
    inSend_ = true;
    ssize_t n;
    int err;
    {
      MutexUnlock unlocked(mutex_);
      n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      err = errno;
    }
    inSend_ = false;
    if (finishPending_) {
      // The strand's close waited for this send.
      finishPending_ = false;
      queue_.Clear();
      PostToStrand(&SocketConnection::FinishClose);
      return false;
    }
    if (n > 0) {
      ConnectionStats::Add(stats.bytesOut, static_cast<uint64_t>(n));  // operator counters
      queue_.Consume(static_cast<std::size_t>(n));
      lastProgress_ = Clock::now();
      ChargeLocked();
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      queue_.Consume(0);
      return true;
    }
    // The peer is gone: nothing queued can reach it any more.
    queue_.Clear();
    closing_ = true;
    return false;
  }
  return false;
}

void SocketConnection::AfterDrainedLocked() {
  if (draining_) {
    draining_ = false;
    PostToStrand(&SocketConnection::FinishClose);
  } else if (readPaused_ && WaitingLocked() <= options_.readPauseBytes) {
    readPaused_ = false;
    PostToStrand(&SocketConnection::WaitForInput);
  } else if (IsClosing() && readPaused_) {
    readPaused_ = false;
    PostToStrand(&SocketConnection::BeginClose);
  }
}

void SocketConnection::WaitWritable() {
  {
    MutexLock lock(mutex_);
    if (socketClosed_) return;
    if (IsClosing()) {
      queue_.Clear();
      writing_ = false;
      AfterDrainedLocked();
      return;
    }
  }
  ArmProgressTimer();
  if (writeWaitArmed_) return;
  writeWaitArmed_ = true;
  socket_.async_wait(asio::ip::tcp::socket::wait_write,
                     asio::bind_executor(strand_, [self = self()](const std::error_code& error) {
                       self->OnWritable(error);
                     }));
}

void SocketConnection::OnWritable(const std::error_code& error) {
  writeWaitArmed_ = false;
  MutexLock lock(mutex_);
  if (socketClosed_) return;
  if (error == asio::error::operation_aborted && !IsClosing()) {
    // Cancelled with the read (its buffer given back), not for the connection: wait again.
    lock.Unlock();
    WaitWritable();
    return;
  }
  if (error) {
    queue_.Clear();
    closing_ = true;
  }
  if (WriteQueued()) {
    lock.Unlock();
    WaitWritable();
    return;
  }
  writing_ = false;
  // A reader paused for this queue can go on; a connection that ended can close.
  if (readPaused_ && IsClosing()) {
    readPaused_ = false;
    lock.Unlock();
    BeginClose();
    return;
  }
  AfterDrainedLocked();
}

void SocketConnection::ArmProgressTimer() {
  if (progressArmed_) return;
  progressArmed_ = true;
  progressTimer_.expires_after(ProgressCheck(options_.noProgress));
  progressTimer_.async_wait(asio::bind_executor(
      strand_, [self = self()](const std::error_code& error) { self->OnProgressTimer(error); }));
}

void SocketConnection::OnProgressTimer(const std::error_code& error) {
  progressArmed_ = false;
  if (error) return;
  bool stalled = false;
  {
    MutexLock lock(mutex_);
    if (socketClosed_ || !writing_ || WaitingLocked() == 0) return;
    const auto now = Clock::now();
    // The kernel wakes writers only once much of its buffer is free, so a slow reader can take
    // bytes for a long time without any write of ours succeeding: what the kernel still holds
    // going down is progress too.
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) == 0) {
      if (unsent < kernelUnsent_) lastProgress_ = now;
      kernelUnsent_ = unsent;
    }
    if (now - lastProgress_ >= options_.noProgress && !IsClosing()) {
      stats.SetCloseReason(CloseReason::kStalledOutput);
      droppedBytes_ = WaitingLocked();
      CloseLocked("it took nothing of its waiting output for " +
                  std::to_string(options_.noProgress.count() / 1000) + " s");
      queue_.Clear();
      stalled = true;
    }
  }
  if (stalled) {
    std::error_code ignored;
    socket_.cancel(ignored);  // the pending waits end, and with them the connection
    StopFromStrand();
    return;
  }
  ArmProgressTimer();
}

}  // namespace framechat
