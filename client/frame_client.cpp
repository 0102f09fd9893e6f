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

#include "client/client_limits.h"
#include "transport/errors.h"
#include "transport/fd.h"
#include "transport/frame_header.h"
#include "transport/limits.h"

namespace framechat {

FrameClient::~FrameClient() { Close(); }

FrameClient::FrameClient(FrameClient&& other) noexcept
    : fd_(std::move(other.fd_)),
      pending_(std::move(other.pending_)),
      parser_(other.parser_),
      partial_(std::move(other.partial_)),
      sendStall_(other.sendStall_),
      inputEnded_(other.inputEnded_) {}

FrameClient& FrameClient::operator=(FrameClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    pending_ = std::move(other.pending_);
    parser_ = other.parser_;
    partial_ = std::move(other.partial_);
    sendStall_ = other.sendStall_;
    inputEnded_ = other.inputEnded_;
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
  if (!done && errno != EINTR && errno != EINPROGRESS) {
    *err = errno;
    return false;
  }
  for (; !done;) {
    int wait = -1;
    if (deadline) {
      // Rounded up: the wait ends at the deadline, not just before it.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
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
  if (deadline) ::fcntl(fd, F_SETFL, flags);
  int result = 0;
  socklen_t size = sizeof result;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
  *err = result;
  return result == 0;
}

}  // namespace

FrameClient FrameClient::Connect(const std::string& host, uint16_t port,
                                 std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() >= 0) deadline = Clock::now() + timeout;
  // Any address family: a name may resolve to IPv6 only, and "::1" is a host too. The
  // addresses are tried in the resolver's order; one of a family this host lacks just fails
  // its connect and the next is tried.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw Error(ErrorKind::kSocket, "Cannot resolve " + host + ": " + gai_strerror(rc));
  int err = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    if (ConnectSocket(fd.get(), a->ai_addr, a->ai_addrlen, deadline, &err)) {
      ::freeaddrinfo(found);
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return FrameClient(std::move(fd));
    }
  }
  ::freeaddrinfo(found);
  throw SocketError("connect to " + HostAndPort(host, port), err);
}

void FrameClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      continue;
    }
    if (n <= 0) throw SocketError("send", n < 0 ? errno : EPIPE);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FrameClient::WaitWritable() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + sendStall_;
  for (;;) {
    const bool room = !inputEnded_ && pending_.size() < client_limits::kMaxStashedInput;
    pollfd p{fd_.get(), static_cast<short>(POLLOUT | (room ? POLLIN : 0)), 0};
    int wait = -1;
    if (sendStall_.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw SocketError("send", ETIMEDOUT);
      wait = static_cast<int>(left.count());
    }
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SocketError("poll", errno);
    if (r == 0) continue;
    if (p.revents & POLLIN) Stash(client_limits::kMaxStashedInput - pending_.size());
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) return;
  }
}

void FrameClient::Stash(std::size_t limit) {
  char buffer[65536];
  ssize_t n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, limit), MSG_DONTWAIT);
  if (n > 0) {
    pending_.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    // The server is gone or half-closed; the send that follows reports it, Receive too.
    inputEnded_ = true;
  }
}

void FrameClient::SendFrame(std::string_view fileName, std::string_view content,
                            std::string_view from, std::string_view to, std::string_view kind) {
  std::string frame =
      BuildHeaderLine(fileName, static_cast<int64_t>(content.size()), from, to, kind);
  frame.append(content);
  SendRaw(frame);
}

void FrameClient::SendLines(std::string_view fileName, const Lines& lines, std::string_view from,
                            std::string_view to, std::string_view kind) {
  SendFrame(fileName, EncodeExchangeFile(lines), from, to, kind);
}

void FrameClient::SendFile(std::string_view fileName, const std::filesystem::path& path,
                           std::string_view from, std::string_view to, std::string_view kind,
                           const Progress& progress) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileOpenError(path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw FileOpenError(path, errno);
  if (!S_ISREG(info.st_mode)) throw FileOpenError(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  const auto total = static_cast<uint64_t>(info.st_size);
  if (total > client_limits::kMaxUploadBytes) {
    throw Error(ErrorKind::kOther, "File too large to send (2 GiB or more): " + FullPath(path));
  }
  SendRaw(BuildHeaderLine(fileName, static_cast<int64_t>(total), from, to, kind));
  char block[limits::kTransferBlockSize];
  uint64_t sent = 0;
  if (progress) progress(0, total);
  while (sent < total) {
    ssize_t n = ::read(file.get(), block, std::min<uint64_t>(sizeof block, total - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw Error(ErrorKind::kOther, "read " + FullPath(path) + ": " + std::strerror(errno));
    // The header promised total bytes; a frame cut short would leave the stream out of step.
    if (n == 0) throw Error(ErrorKind::kOther, "File shrank while it was sent: " + FullPath(path));
    SendRaw(std::string_view(block, static_cast<std::size_t>(n)));
    sent += static_cast<uint64_t>(n);
    if (progress) progress(sent, total);
  }
}

std::optional<Frame> FrameClient::Receive(std::chrono::milliseconds timeout, uint64_t maxBody) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  bool polled = false;
  for (;;) {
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
        return frame;
      }
    }
    if (inputEnded_) throw ConnectionClosedError();
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 && polled) return std::nullopt;
      polled = true;
      pollfd p{fd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r == 0) return std::nullopt;
      if (r < 0 && errno != EINTR) throw SocketError("poll", errno);
      if (r < 0) continue;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SocketError("recv", errno);
    if (n == 0) throw ConnectionClosedError();
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> FrameClient::TakeHeaderLine() {
  // The server may send kMaxHeaderBytes of header text and then its CR LF, one byte more than
  // the parser takes before the LF, which counts the CR; that CR goes here.
  const std::size_t most = limits::kMaxHeaderBytes + 1;
  const void* found = std::memchr(pending_.data(), '\n', std::min(pending_.size(), most + 1));
  if (!found) {
    if (pending_.size() <= most) return std::nullopt;
    pending_.clear();
    throw Error(ErrorKind::kMaxLineLength, "Max line length exceeded.");
  }
  const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data());
  if (lf == most && pending_[lf - 1] != '\r') {
    pending_.clear();
    throw Error(ErrorKind::kMaxLineLength, "Max line length exceeded.");
  }
  std::string line = lf == most ? pending_.substr(0, lf - 1) + "\n" : pending_.substr(0, lf + 1);
  pending_.erase(0, lf + 1);
  return line;
}

bool FrameClient::WaitClosed(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // a reset closes it too
  }
}

void FrameClient::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void FrameClient::Reset() {
  if (!fd_) return;
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void FrameClient::Close() { fd_.Reset(); }

uint16_t FrameClient::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::string HostAndPort(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace framechat
