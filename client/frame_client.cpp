#include "client/frame_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/fd.h"
#include "base/host_and_port.h"
#include "client/client_limits.h"
#include "client/tls_stream.h"
#include "transport/frame_header.h"
#include "transport/limits.h"

namespace framechat {

FrameClient::~FrameClient() { Close(); }

// parser_, partial_ and pending_ go together: a frame half received by the source is completed by
// the new owner. The source is left without a stream.
FrameClient::FrameClient(FrameClient&& other) noexcept
    : stream_(std::move(other.stream_)),
      pending_(std::move(other.pending_)),
      parser_(other.parser_),
      partial_(std::move(other.partial_)),
      sendStall_(other.sendStall_),
      inputEnded_(other.inputEnded_),
      framed_(other.framed_) {}

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
  // Without this check a self-assignment would close the very stream it is about to keep.
  if (this != &other) {
    Close();
    stream_ = std::move(other.stream_);
    pending_ = std::move(other.pending_);
    parser_ = other.parser_;
    partial_ = std::move(other.partial_);
    sendStall_ = other.sendStall_;
    inputEnded_ = other.inputEnded_;
    framed_ = other.framed_;
  }
  return *this;
}

namespace {

using Clock = std::chrono::steady_clock;

// connect() that a signal cannot break: an interrupted connect goes on in the background, so
// wait for it to finish and take its result. With a deadline the socket connects without
// blocking, so that the wait can end there (ETIMEDOUT).
bool ConnectSocket(int fd, const sockaddr* address, socklen_t length,
                   std::optional<Clock::time_point> deadline, int* err) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (deadline) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const bool done = ::connect(fd, address, length) == 0;
  // EINTR and EINPROGRESS both mean that the connect is still under way, so they go on to the wait
  // below; another error is final.
  if (!done && errno != EINTR && errno != EINPROGRESS) {
    *err = errno;
    return false;
  }
  for (; !done;) {
    int wait = -1;
    if (deadline) {
      // Rounded up: the wait ends at the deadline, not just before it.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      // A deadline already passed gives 0, a single look without waiting. A negative number would
      // make poll wait forever.
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r == 0 ? ETIMEDOUT : errno;
      return false;
    }
    break;
  }
  // The stream gets the socket with its original flags. The failing returns above leave O_NONBLOCK
  // set, since Connect then moves on to another address with a new socket.
  if (deadline) ::fcntl(fd, F_SETFL, flags);
  // poll reports a socket writable when its connect failed as well as when it succeeded; SO_ERROR
  // tells the two apart. After an immediate connect it is simply 0.
  int result = 0;
  socklen_t size = sizeof result;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
  *err = result;
  return result == 0;
}

// The addresses of a host, freed when done.
struct Addresses {
  addrinfo* list = nullptr;
  Addresses() = default;
  // The source's list becomes null, so the addresses are freed once.
  Addresses(Addresses&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  Addresses& operator=(Addresses&&) = delete;
  ~Addresses() {
    if (list) ::freeaddrinfo(list);
  }
};

// ThreadSanitizer does not see the thread that getaddrinfo_a starts inside the C library and
// crashes on it; such a build looks names up without a limit of its own.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResolverThreadsUnseen = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kResolverThreadsUnseen = true;
#else
constexpr bool kResolverThreadsUnseen = false;
#endif
#else
constexpr bool kResolverThreadsUnseen = false;
#endif

// A lookup running in the resolver's own thread (getaddrinfo_a); it may outlive the wait.
struct PendingLookup {
  // request points into these members, so they have to stay in place until the resolver is done
  // with them. That is why LookUp puts the whole struct on the heap.
  std::string host, service;
  addrinfo hints{};
  gaicb request{};
};

// Any address family: a name may resolve to IPv6 only, and "::1" is a host too. The addresses
// come in the resolver's order; one of a family this host lacks just fails its connect and the
// next is tried. An address needs no lookup; a name is looked up within timeout when one is
// given.
Addresses LookUp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  Addresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &out.list) == 0) return out;
  int rc = 0;
  if (timeout.count() < 0 || kResolverThreadsUnseen) {
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list);
  } else {
    auto* lookup = new PendingLookup{host, service, hints, {}};
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    const auto deadline = Clock::now() + timeout;
    // gai_suspend can return early, for instance on a signal, so gai_error decides whether the
    // lookup is finished. If getaddrinfo_a itself failed, rc is not 0 and the loop is skipped.
    while (rc == 0 && ::gai_error(&lookup->request) == EAI_INPROGRESS) {
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      // timespec wants whole seconds and the rest apart: 2.5 s left becomes 2 s and 500000000 ns.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec wait{static_cast<time_t>(s.count()),
                    static_cast<long>(std::chrono::nanoseconds(left - s).count())};
      const int r = ::gai_suspend(list, 1, &wait);
      if (r == EAI_AGAIN && Clock::now() >= deadline) {
        // Deliberately kept when the resolver cannot drop it: its thread still writes there.
        if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
          throw Error(ErrorKind::kSocket, "no answer from the name service about " + host +
                                              " within " + std::to_string(timeout.count() / 1000) +
                                              " s");
        }
        // The request was cancelled, or it finished just before the cancel. gai_error below tells
        // which, and a result that came at the last moment is still used.
        break;
      }
    }
    if (rc == 0) rc = ::gai_error(&lookup->request);
    if (rc == EAI_CANCELED || rc == EAI_INPROGRESS) {
      // The request is cancelled here, so the resolver no longer writes to it and it can be freed.
      delete lookup;
      throw Error(ErrorKind::kSocket, "no answer from the name service about " + host + " within " +
                                          std::to_string(timeout.count() / 1000) + " s");
    }
    // out takes over the result list and frees it; deleting lookup does not touch it.
    out.list = lookup->request.ar_result;
    delete lookup;
  }
  if (rc != 0) {
    throw Error(ErrorKind::kSocket, "cannot find the host " + host + " (" + gai_strerror(rc) + ")");
  }
  return out;
}

}  // namespace

FrameClient FrameClient::Connect(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds timeout) {
  ConnectPlan plan;
  plan.host = host;
  plan.port = port;
  plan.timeout = timeout;
  return Connect(plan);
}

FrameClient FrameClient::Connect(const ConnectPlan& plan) {
  const std::string address = HostAndPort(plan.host, plan.port);
  // One deadline is shared by all addresses and the TLS handshake: with 10 s in all, an address
  // that uses up 4 s leaves at most 6 s for the next.
  std::optional<Clock::time_point> deadline;
  if (plan.timeout.count() >= 0) deadline = Clock::now() + plan.timeout;
  Addresses found = LookUp(plan.host, plan.port, plan.lookupTimeout);
  // Each failed address overwrites err, so the message after the loop tells of the last one tried.
  int err = ECONNREFUSED;
  for (addrinfo* a = found.list; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    if (ConnectSocket(fd.get(), a->ai_addr, a->ai_addrlen, deadline, &err)) {
      // Turns off Nagle's algorithm, so that a small frame is sent at once and does not wait for
      // earlier data to be acknowledged.
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!plan.tls) return FrameClient(std::make_unique<PlainStream>(std::move(fd)));
      // An exception from the handshake leaves Connect at once; the remaining addresses are tried
      // only after a failed socket or TCP connect.
      return FrameClient(
          TlsStream::Handshake(std::move(fd), plan.host, address, *plan.tls, deadline));
    }
  }
  if (err == ECONNREFUSED) {
    throw Error(ErrorKind::kSocket, "nothing listens on " + address +
                                        " (connection refused): is the server running there?");
  }
  if (err == ETIMEDOUT) {
    throw Error(ErrorKind::kSocket,
                "no answer from " + address + " in time (connection timed out)");
  }
  throw SocketError("connect to " + address, err);
}

void FrameClient::SendRaw(std::string_view bytes) {
  if (!stream_) throw ConnectionClosedError();
  // Write may take part of the bytes. The rest goes round again, and when nothing was taken the
  // same bytes are offered after the wait.
  while (!bytes.empty()) {
    ByteStream::Io io = stream_->Write(bytes.data(), bytes.size());
    if (io.n < 0) {
      WaitWritable(io.wait);
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(io.n));
  }
}

void FrameClient::WaitWritable(short wait) {
  // The limit starts afresh with each wait, so it bounds a stall and not the whole send: with 5 s,
  // an upload may last a minute as long as bytes keep moving.
  const auto deadline = Clock::now() + sendStall_;
  for (;;) {
    // Input is polled for only while it can be stored. After the end of input, or with pending_
    // full, POLLIN would stay ready and this loop would spin.
    const bool room = !inputEnded_ && pending_.size() < client_limits::kMaxStashedInput;
    pollfd p{stream_->fd(), static_cast<short>(wait | (room ? POLLIN : 0)), 0};
    int left = -1;
    if (sendStall_.count() >= 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (ms.count() <= 0) throw SocketError("send", ETIMEDOUT);
      left = static_cast<int>(ms.count());
    }
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SocketError("poll", errno);
    // Nothing happened in time; the next round finds the deadline passed and throws.
    if (r == 0) continue;
    if ((p.revents & POLLIN) && room) Stash(client_limits::kMaxStashedInput - pending_.size());
    // POLLERR and POLLHUP also end the wait, so that the next Write meets the error and reports
    // it.
    if (p.revents & (wait | POLLERR | POLLHUP)) return;
  }
}

void FrameClient::Stash(std::size_t limit) {
  char buffer[65536];
  try {
    // limit is the space left in pending_, so one read cannot push it past kMaxStashedInput.
    ByteStream::Io io = stream_->Read(buffer, std::min(sizeof buffer, limit));
    if (io.n > 0) pending_.append(buffer, static_cast<std::size_t>(io.n));
    // The server is gone or half-closed; the send that follows reports it, Receive too.
    if (io.n == 0) inputEnded_ = true;
  } catch (const Error&) {
    inputEnded_ = true;
  }
}

void FrameClient::SendFrame(const FrameFields& fields, std::string_view content) {
  SendRaw(BuildFrame(fields, content));
}

void FrameClient::SendLines(const FrameFields& fields, const Lines& lines) {
  SendFrame(fields, EncodeExchangeFile(lines));
}

void FrameClient::SendFile(const FrameFields& fields, const std::filesystem::path& path,
                           const Progress& progress) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileOpenError(path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw FileOpenError(path, errno);
  if (!S_ISREG(info.st_mode)) throw FileOpenError(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const auto total = static_cast<uint64_t>(info.st_size);
  if (total > client_limits::kMaxUploadBytes) {
    throw Error(ErrorKind::kFileTooLarge,
                "File too large to send (2 GiB or more): " + FullPath(path));
  }
  SendRaw(BuildHeaderLine(fields, static_cast<int64_t>(total)));
  char block[limits::kTransferBlockSize];
  uint64_t sent = 0;
  if (progress) progress(0, total);
  while (sent < total) {
    ssize_t n = ::read(file.get(), block, std::min<uint64_t>(sizeof block, total - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw Error(ErrorKind::kFileRead, "read " + FullPath(path) + ": " + std::strerror(errno));
    // The header promised total bytes; a frame cut short would leave the stream out of step.
    if (n == 0)
      throw Error(ErrorKind::kFileRead, "File shrank while it was sent: " + FullPath(path));
    SendRaw(std::string_view(block, static_cast<std::size_t>(n)));
    sent += static_cast<uint64_t>(n);
    if (progress) progress(sent, total);
  }
}

std::optional<Frame> FrameClient::Receive(std::chrono::milliseconds timeout, uint64_t maxBody) {
  if (!stream_) throw ConnectionClosedError();
  auto deadline = Clock::now() + timeout;
  bool polled = false;
  for (;;) {
    if (!framed_ && parser_.state() == FrameParser::State::kHeader && pending_.size() >= 2 &&
        (pending_[0] == 0x15 || pending_[0] == 0x16) && pending_[1] == 0x03) {
      // A TLS record (an alert or a handshake) where the first frame header should begin: no
      // file name the server writes starts with these bytes. Only there: the first frame's body
      // may hold them at the start of any read.
      throw Error(ErrorKind::kSocket,
                  "the server answered in TLS, not in plain frames: connect with --tls");
    }
    while (!pending_.empty()) {
      if (parser_.state() == FrameParser::State::kHeader) {
        std::optional<std::string> line = TakeHeaderLine();
        if (!line) break;  // the rest of the line is still to come
        parser_.Feed(*line);
        if (parser_.state() != FrameParser::State::kBad &&
            static_cast<uint64_t>(parser_.header().byteCount) > maxBody) {
          partial_.bodyDropped = true;
        }
      } else {
        auto step = parser_.Feed(pending_);
        if (!partial_.bodyDropped) partial_.body.append(step.body);
        pending_.erase(0, step.consumed);
      }
      if (parser_.state() == FrameParser::State::kBad) {
        Error error = parser_.error();
        parser_.Reset();
        partial_ = Frame{};
        throw error;
      }
      if (parser_.state() == FrameParser::State::kComplete) {
        Frame frame = std::move(partial_);
        frame.fields = parser_.fields();
        frame.header = parser_.header();
        partial_ = Frame{};
        parser_.Reset();
        framed_ = true;
        return frame;
      }
    }
    char buffer[65536];
    ByteStream::Io io{0, 0};
    if (!inputEnded_) io = stream_->Read(buffer, sizeof buffer);
    if (io.n == 0) {
      // Nothing at all came when no frame was completed and none is begun.
      const bool nothing =
          !framed_ && pending_.empty() && parser_.state() == FrameParser::State::kHeader;
      throw nothing ? ClosedBeforeFirstFrame() : ConnectionClosedError();
    }
    if (io.n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(io.n));
      continue;
    }
    int wait = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 && polled) return std::nullopt;
      wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    polled = true;
    pollfd p{stream_->fd(), io.wait, 0};
    int r = ::poll(&p, 1, wait);
    if (r == 0) return std::nullopt;
    if (r < 0 && errno != EINTR) throw SocketError("poll", errno);
  }
}

std::optional<std::string> FrameClient::TakeHeaderLine() {
  // The server may send kMaxHeaderBytes of header text and then its CR LF, one byte more than
  // the parser takes before the LF, which counts the CR; that CR goes here.
  const std::size_t most = limits::kMaxHeaderBytes + 1;
  const void* found = std::memchr(pending_.data(), '\n', std::min(pending_.size(), most + 1));
  if (!found && pending_.size() <= most) return std::nullopt;
  const auto lf =
      found ? static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data()) : most;
  if (!found || (lf == most && pending_[lf - 1] != '\r')) {
    pending_.clear();
    throw MaxLineLengthError();
  }
  std::string line = lf == most ? pending_.substr(0, lf - 1) + "\n" : pending_.substr(0, lf + 1);
  pending_.erase(0, lf + 1);
  return line;
}

bool FrameClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    char buffer[65536];
    try {
      // Reads straight from the stream, past pending_ and the parser. Bytes dropped here are lost
      // to Receive, so call this when no more frames are wanted.
      ByteStream::Io io = stream_->Read(buffer, sizeof buffer);
      if (io.n == 0) return true;
      if (io.n > 0) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Zero or a negative timeout gives up as soon as a read finds nothing; unlike in Receive,
      // negative does not mean without limit.
      if (left.count() <= 0) return false;
      pollfd p{stream_->fd(), io.wait, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } catch (const Error&) {
      return true;  // a reset closes it too
    }
  }
}

void FrameClient::ShutdownWrite() {
  if (stream_) stream_->ShutdownWrite();
}

void FrameClient::Reset() {
  // The stream must do its reset while it still exists; destroying it alone is the ordinary Close.
  if (stream_) stream_->Reset();
  stream_.reset();
}

void FrameClient::Close() { stream_.reset(); }

uint16_t FrameClient::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Without a connection fd() is -1, getsockname fails and the answer is 0.
  if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Error ClosedBeforeFirstFrame() {
  return Error(ErrorKind::kConnectionClosed, "Connection closed before its first frame.");
}

}  // namespace framechat
