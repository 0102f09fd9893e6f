/*
 * Drives many client connections to a loopback server from a few epoll threads, speaking either
 * the framed protocol or IRC, optionally over TLS. Swarm connects a Conn, hands it to one of its
 * event loops, and keeps ownership until Close. The loop reads bytes and feeds them to the Conn,
 * which cuts them into events; Swarm::Dispatch counts these, calls the handler on the loop's
 * thread and wakes waiters. Other threads may send meanwhile, so output, epoll interest and the
 * TLS session are guarded by the Conn's mutex. UseTls has to come before the connections it should
 * cover, and Close stops the loops before it frees what they point to.
 */
#include "bench/swarm.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat::bench {

namespace {

// Up to max lines of an exchange file's bytes: an optional byte order mark, then lines ending
// in LF with a CR before it dropped. Enough for what the server writes.
int SplitLines(std::string_view body, std::string_view* out, int max) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  int n = 0;
  // The lines are views into body and live no longer than it does. "a\r\nb\r\n" gives "a" and "b"
  // with no empty third line, and what follows the first max lines is ignored.
  while (!body.empty() && n < max) {
    auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out[n++] = line;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return n;
}

// Counts a last line with or without its LF: "a\nb\n" and "a\nb" both give 2. A body that is
// empty, or just a byte order mark, gives 0.
int CountLines(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.empty()) return 0;
  int n = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
  return body.back() == '\n' ? n : n + 1;
}

std::string FrameBytes(const FrameFields& fields, const Lines& lines) {
  return BuildFrame(fields, EncodeExchangeFile(lines));
}

}  // namespace

// Sequence 7 sent at 1500 with size 12 gives "7 1500 xxxxx". A stamp longer than size is kept
// whole, since cutting it would damage the numbers. ParseStamp relies on the space after the
// second number.
std::string StampedText(int64_t seq, int64_t sentNs, std::size_t size) {
  std::string text = std::to_string(seq) + " " + std::to_string(sentNs) + " ";
  if (text.size() < size) text.append(size - text.size(), 'x');
  return text;
}

// Takes two numbers off the front, each of which must end in a space, and ignores the padding. On
// false the outputs may already have changed: "7 abc" leaves seq at 7 and sentNs at 0.
bool ParseStamp(std::string_view text, int64_t& seq, int64_t& sentNs) {
  auto number = [&](int64_t& value) {
    std::size_t i = 0;
    value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != ' ') return false;
    text.remove_prefix(i + 1);
    return true;
  };
  return number(seq) && number(sentNs);
}

// Conn.

Conn::Conn(Proto proto, int fd, int epfd, int index, std::string name, std::string peer, int role)
    : proto_(proto),
      fd_(fd),
      epfd_(epfd),
      index_(index),
      name_(std::move(name)),
      peer_(std::move(peer)),
      role_(role) {}

// SSL_set_fd does not pass ownership of the socket to the session, so both are released here, the
// session first.
Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

// Gives TLS reads the conventions of recv: a positive count, 0 for an orderly close, or -1 with
// errno. ReadAvailable can then treat both kinds of connection alike.
ssize_t Conn::ReadSome(char* buffer, std::size_t size) {
  if (!ssl_) return ::recv(fd_, buffer, size, MSG_DONTWAIT);
  std::lock_guard<std::mutex> lock(mutex_);  // the session is shared with the writers
  std::size_t n = 0;
  // SSL_get_error also looks at this thread's error queue, so an entry left by another connection
  // would make a plain "try again" look like a failure.
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return static_cast<ssize_t>(n);
  const int code = SSL_get_error(ssl_, 0);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  if (code == SSL_ERROR_ZERO_RETURN) return 0;
  errno = ECONNRESET;
  return -1;
}

// The caller holds mutex_. EPOLLHUP and EPOLLERR arrive whatever the mask says, so a connection
// that is not being read still reports a reset.
uint32_t Conn::InterestLocked() const {
  // A connection read slowly or not at all leaves EPOLLRDHUP out: it would report the
  // server's close over and over while nothing reads it.
  return (reading_ ? EPOLLIN | EPOLLRDHUP : 0u) | (wantWrite_ ? EPOLLOUT : 0u);
}

// Sends from outOffset_ until the buffer is empty or the socket is full, then switches EPOLLOUT on
// or off to match. The caller holds mutex_, because senders and the loop thread both come here.
void Conn::FlushLocked() {
  while (outOffset_ < out_.size()) {
    ssize_t n;
    if (ssl_) {
      std::size_t written = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, out_.data() + outOffset_, out_.size() - outOffset_, &written) == 1) {
        n = static_cast<ssize_t>(written);
      } else {
        const int code = SSL_get_error(ssl_, 0);
        n = -1;
        // Translated to errno so that the checks below serve TLS and plain sockets alike. EPIPE
        // stands for a session that cannot go on.
        errno = code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
      }
    } else {
      n = ::send(fd_, out_.data() + outOffset_, out_.size() - outOffset_,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) {
      outOffset_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The server is gone: what is left will never go.
    out_.clear();
    outOffset_ = 0;
    break;
  }
  if (outOffset_ == out_.size()) {
    out_.clear();
    outOffset_ = 0;
  } else if (outOffset_ > (1u << 20)) {
    // Sent bytes are cut off only once they pass 1 MiB. Erasing moves the unsent rest to the
    // front, which would be costly after each partial write of a long queue.
    out_.erase(0, outOffset_);
    outOffset_ = 0;
  }
  const bool want = !out_.empty();
  // Calls epoll_ctl only when the wish changes, and not after MarkClosed has taken the socket out
  // of the set.
  if (want != wantWrite_ && registered_) {
    wantWrite_ = want;
    epoll_event ev{};
    ev.events = InterestLocked();
    ev.data.ptr = this;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd_, &ev);
  }
}

void Conn::Send(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_.append(bytes);
  // While wantWrite_ is set the socket was full at the last try, and the loop flushes on EPOLLOUT.
  // Appending behind the queued bytes keeps the order of the messages.
  if (!wantWrite_) FlushLocked();
}

// A framed chat carries three lines, sender, addressee and text, the layout FeedFramechat expects
// on the way back. In IRC, to is a nick or the shared channel, and text must hold no line break,
// since that would end the command.
std::string Conn::ChatBytes(std::string_view to, std::string_view text) const {
  if (proto_ == Proto::kIrc) {
    std::string line = "PRIVMSG ";
    line += to == kEveryone ? kChannel : to;
    line += " :";
    line += text;
    line += "\r\n";
    return line;
  }
  return FrameBytes({.fileName = "chat.txt", .from = name_, .to = to, .kind = "chat"},
                    {name_, std::string(to), std::string(text)});
}

void Conn::Chat(std::string_view to, std::string_view text) { Send(ChatBytes(to, text)); }

// The replies differ as well, PONG or a frame named xintiaos.txt, but both come back as
// kHeartbeat, so callers can wait on the same counter.
std::string HeartbeatBytes(Proto proto, std::string_view token) {
  if (proto == Proto::kIrc) return "PING :" + std::string(token) + "\r\n";
  return FrameBytes(
      {.fileName = "xintiao.txt", .from = "client", .to = "server", .kind = "xintiao"},
      {std::string(token)});
}

// IRC makes no use of the password. Its success arrives as 001 and raises welcomes rather than
// registerOk, so a caller has to wait on the counter that fits the protocol.
std::string RegisterBytes(Proto proto, std::string_view name, std::string_view password) {
  const std::string n(name);
  if (proto == Proto::kIrc) return "NICK " + n + "\r\nUSER " + n + " 0 * :" + n + "\r\n";
  return FrameBytes({.fileName = "zhuce.txt", .from = name, .to = "server", .kind = "zhuce"},
                    {n, std::string(password)});
}

void Conn::Heartbeat(std::string_view token) { Send(HeartbeatBytes(proto_, token)); }

void Conn::Register(std::string_view password) { Send(RegisterBytes(proto_, name_, password)); }

// Builds a frame whatever the protocol, so it belongs on framed connections. The name is a
// parameter, which lets one connection log in to accounts other than its own name_.
void Conn::Login(std::string_view name, std::string_view password) {
  Send(FrameBytes({.fileName = "denglu.txt", .from = name, .to = "server", .kind = "denglu"},
                  {std::string(name), std::string(password)}));
}

void Conn::JoinChannel() { Send("JOIN " + std::string(kChannel) + "\r\n"); }

void Conn::Feed(std::string_view data, const std::function<void(Conn&, Event&)>& dispatch) {
  bytesIn.fetch_add(data.size(), std::memory_order_relaxed);
  if (proto_ == Proto::kIrc) {
    FeedIrc(data, dispatch);
  } else {
    FeedFramechat(data, dispatch);
  }
}

// Keeps its place between calls in parser_ and body_, so a frame may arrive in pieces of whatever
// size, and one read may complete several frames.
void Conn::FeedFramechat(std::string_view data,
                         const std::function<void(Conn&, Event&)>& dispatch) {
  while (!data.empty() || parser_.state() == FrameParser::State::kComplete) {
    if (parser_.state() != FrameParser::State::kComplete) {
      FrameParser::Step step = parser_.Feed(data);
      data.remove_prefix(step.consumed);
      if (!step.body.empty()) body_.append(step.body);
      if (parser_.state() == FrameParser::State::kBad) {
        broken_ = true;  // no frame: the loop closes the connection
        return;
      }
      if (parser_.state() != FrameParser::State::kComplete) {
        // Without progress and without a finished frame, another turn would loop forever on the
        // same bytes.
        if (step.consumed == 0) return;
        continue;
      }
    }
    const FrameHeader& h = parser_.header();
    Event e;
    // Some replies are told apart by kind and others by file name. A frame that matches none, or a
    // chat with fewer than three lines, is still dispatched, with the type Event starts out with.
    if (h.kind == "chat") {
      std::string_view lines[3];
      if (SplitLines(body_, lines, 3) == 3) {
        e.type = Event::kChat;
        e.from = lines[0];
        e.text = lines[2];
      }
    } else if (h.fileName == "xintiaos.txt") {
      e.type = Event::kHeartbeat;
    } else if (h.fileName == "namelist.txt") {
      e.type = Event::kNameList;
      e.body = body_;
      e.count = CountLines(body_);
    } else if (h.kind == "dengluok") {
      e.type = Event::kLoginOk;
    } else if (h.kind == "dengluno") {
      e.type = Event::kLoginNo;
    } else if (h.kind == "zhuceok") {
      e.type = Event::kRegisterOk;
    } else if (h.kind == "zhuceno") {
      e.type = Event::kRegisterNo;
    }
    dispatch(*this, e);
    parser_.Reset();
    // Emptied after the dispatch because the lines cut above are views into it. Capacity beyond 1
    // MiB is offered back, as one large name list would otherwise weigh on each of many
    // connections.
    body_.clear();
    if (body_.capacity() > (1u << 20)) body_.shrink_to_fit();
  }
}

// Handles the complete lines and keeps the rest: after "PONG :1\r\nPRIV" the buffer holds "PRIV"
// until more bytes come.
void Conn::FeedIrc(std::string_view data, const std::function<void(Conn&, Event&)>& dispatch) {
  lineBuffer_.append(data);
  std::size_t start = 0;
  for (;;) {
    const auto end = lineBuffer_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(lineBuffer_.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "PING ") {
      // Answered here and not passed on, so handlers do not see the server's pings. Send locks
      // mutex_, so Feed must not be called with that mutex held.
      Send("PONG " + std::string(line.substr(5)) + "\r\n");
      continue;
    }
    std::string_view prefix;
    // ":ann!a@host PRIVMSG #room :hi there" yields the prefix "ann!a@host", the command PRIVMSG
    // and the trailing text "hi there"; from is then cut at the "!" to "ann". A prefix with
    // nothing after it is skipped.
    if (!line.empty() && line[0] == ':') {
      const auto space = line.find(' ');
      if (space == std::string_view::npos) continue;
      prefix = line.substr(1, space - 1);
      line.remove_prefix(space + 1);
    }
    const auto space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::string_view trailing;
    if (!rest.empty() && rest[0] == ':') {
      trailing = rest.substr(1);
    } else if (auto at = rest.find(" :"); at != std::string_view::npos) {
      trailing = rest.substr(at + 2);
    }
    Event e;
    e.from = prefix.substr(0, prefix.find('!'));
    if (command == "PRIVMSG") {
      e.type = Event::kChat;
      e.text = trailing;
    } else if (command == "PONG") {
      e.type = Event::kHeartbeat;
    } else if (command == "001") {
      e.type = Event::kWelcome;
    } else if (command == "353") {
      e.type = Event::kNames;
      // Counts the names in this one reply: "@ann bob " gives 2. A long list spans several 353
      // replies, so a total needs the counts summed until 366.
      std::size_t i = 0;
      while (i < trailing.size()) {
        while (i < trailing.size() && trailing[i] == ' ') ++i;
        if (i == trailing.size()) break;
        ++e.count;
        while (i < trailing.size() && trailing[i] != ' ') ++i;
      }
    } else if (command == "366") {
      e.type = Event::kNamesEnd;
    } else if (command == "JOIN") {
      e.type = Event::kJoin;
    } else if (command == "QUIT" || command == "PART") {
      e.type = Event::kQuit;
    }
    dispatch(*this, e);
  }
  // One erase after the loop instead of one per line: the views taken above stay valid, and the
  // remainder moves just once.
  lineBuffer_.erase(0, start);
}

// EventLoop: one thread, one epoll set.

class EventLoop {
 public:
  explicit EventLoop(Swarm& swarm) : swarm_(swarm) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
    // Started in the body rather than the initializer list, because Run uses members declared
    // after thread_, which have to exist by then.
    thread_ = std::thread([this] { Run(); });
  }
  ~EventLoop() {
    Stop();
    ::close(epfd_);
  }
  // May be called again, as Swarm::Close and the destructor both do. It joins the loop thread, so
  // a handler, which runs on that thread, must not reach it.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int epfd() const { return epfd_; }

  // Callable from other threads. The token fields and the throttled list belong to the loop
  // thread, so the change is queued and applied at the top of its next turn.
  void Throttle(Conn* c, int64_t rate) {
    std::lock_guard<std::mutex> lock(throttledMutex_);
    pendingRates_.push_back({c, rate});
  }

 private:
  void Run() {
    std::vector<char> buffer(1 << 16);
    epoll_event events[256];
    std::vector<Conn*> throttled;
    const auto dispatch = [this](Conn& c, Event& e) { swarm_.Dispatch(c, e); };
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(throttledMutex_);
        for (auto& [c, rate] : pendingRates_) {
          c->readRate_ = rate;
          c->tokens_ = 0;
          c->refillNs_ = NowNanos();
          // Removed before it is added again, so a connection whose rate changes twice is not
          // listed, and served, twice. A negative rate just takes it out.
          throttled.erase(std::remove(throttled.begin(), throttled.end(), c), throttled.end());
          if (rate >= 0) throttled.push_back(c);
        }
        pendingRates_.clear();
      }
      // Throttled connections produce no input events and live off this timeout, hence 10 ms. The
      // 50 ms otherwise bound how long a stop or a new rate goes unnoticed.
      const int n = ::epoll_wait(epfd_, events, 256, throttled.empty() ? 50 : 10);
      for (int i = 0; i < n; ++i) {
        Conn* c = static_cast<Conn*>(events[i].data.ptr);
        const uint32_t ev = events[i].events;
        if (ev & EPOLLOUT) {
          std::lock_guard<std::mutex> lock(c->mutex_);
          c->FlushLocked();
        }
        if (c->readRate_ < 0 && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          ReadAvailable(*c, buffer, SIZE_MAX, dispatch);
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
          // Not read on purpose, and gone: leave the set so as not to spin on it.
          MarkClosed(*c, dispatch);
        }
      }
      const int64_t now = NowNanos();
      for (Conn* c : throttled) {
        if (c->gone_) continue;
        // A token is one byte. At 150 bytes/s, 10 ms add 1.5: one byte is read and 0.5 carries
        // over. The cap of one second's worth keeps a delayed loop from catching up in a large
        // burst.
        c->tokens_ = std::min<double>(c->tokens_ + c->readRate_ * (now - c->refillNs_) / 1e9,
                                      std::max<double>(c->readRate_, 1));
        c->refillNs_ = now;
        if (c->tokens_ >= 1) {
          const auto allowed = static_cast<std::size_t>(c->tokens_);
          // Charges what was really read, so an allowance the server had no data for stays
          // available.
          c->tokens_ -= static_cast<double>(ReadAvailable(*c, buffer, allowed, dispatch));
        }
      }
    }
  }

  // Reads up to limit bytes (and no more than 1 MiB, so that one busy connection does not
  // starve the others); returns how many.
  std::size_t ReadAvailable(Conn& c, std::vector<char>& buffer, std::size_t limit,
                            const std::function<void(Conn&, Event&)>& dispatch) {
    // An earlier event or an earlier pass may have closed it already.
    if (c.gone_) return 0;
    std::size_t total = 0;
    const std::size_t cap = std::min<std::size_t>(limit, 1u << 20);
    while (total < cap) {
      const std::size_t want = std::min(buffer.size(), cap - total);
      ssize_t r = c.ReadSome(buffer.data(), want);
      if (r > 0) {
        // Acknowledge at once: a server that leaves Nagle on would otherwise wait for the
        // delayed ACK (40 ms) between small writes, and that would be measured instead of it.
        // The kernel clears the option again, hence at every read.
        SetOption(c.fd_, IPPROTO_TCP, TCP_QUICKACK, 1);
        total += static_cast<std::size_t>(r);
        c.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(r)), dispatch);
        if (c.broken_) {
          MarkClosed(c, dispatch);
          break;
        }
        // A TLS session may hold more than the socket shows: read it until it wants more.
        if (static_cast<std::size_t>(r) < want && !c.ssl_) break;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Reached on an orderly close (0) and on errors other than a retry or an empty socket.
      MarkClosed(c, dispatch);
      break;
    }
    return total;
  }

  // gone_ makes sure that kClosed is reported once. The socket stays open until the Conn is
  // destroyed, so its number cannot pass to a new connection meanwhile.
  void MarkClosed(Conn& c, const std::function<void(Conn&, Event&)>& dispatch) {
    if (c.gone_) return;
    c.gone_ = true;
    {
      std::lock_guard<std::mutex> lock(c.mutex_);
      // Set under the mutex that FlushLocked and SetReadRate hold, so neither modifies an entry
      // that has left the set. The dispatch follows outside the lock, since a handler may call
      // Send, which takes the same mutex.
      c.registered_ = false;
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd_, nullptr);
    }
    Event e;
    e.type = Event::kClosed;
    dispatch(c, e);
  }

  Swarm& swarm_;
  int epfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex throttledMutex_;
  std::vector<std::pair<Conn*, int64_t>> pendingRates_;
};

// Swarm.

Swarm::Swarm(Proto proto, int loops, Handler handler)
    : proto_(proto), handler_(std::move(handler)) {
  // At least one loop, because connections are assigned by index modulo the number of loops.
  for (int i = 0; i < std::max(1, loops); ++i) loops_.push_back(std::make_unique<EventLoop>(*this));
}

Swarm::~Swarm() {
  Close();
  if (tls_) SSL_CTX_free(tls_);
}

void Swarm::UseTls() {
  // Later calls change nothing. Connections added before the first call stay plain, as Add looks
  // at tls_ when it connects.
  if (tls_) return;
  tls_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
  // Out of a string that grows and is cut while a write waits.
  SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

void Swarm::Close() {
  // The loops hold raw pointers to the connections, in epoll and in their throttled lists, so
  // their threads must end before conns_ is cleared. Pointers returned by Add dangle from then on.
  for (auto& loop : loops_) loop->Stop();
  std::lock_guard<std::mutex> lock(connsMutex_);
  conns_.clear();
}

namespace {
constexpr int kClientsPerSource = 20000;
}  // namespace

Conn* Swarm::Add(uint16_t port, const ClientPlan& plan) {
  const int index = next_++;
  // One source address has room for some 28,000 connections to a port: past a round number
  // of clients, the next come from 127.0.0.2, 127.0.0.3, ...
  const std::string source = "127.0.0." + std::to_string(1 + index / kClientsPerSource);
  timeval limit{10, 0};  // a connect that the SYN retries stretch past this fails
  const int fd = RawConnect(port, {.source = index >= kClientsPerSource ? source.c_str() : nullptr,
                                   .before =
                                       [&](int fd) {
                                         if (plan.receiveBuffer > 0) {
                                           // TCP settles its window scaling during the handshake,
                                           // so the buffer size has to be set before connecting to
                                           // take full effect.
                                           SetOption(fd, SOL_SOCKET, SO_RCVBUF, plan.receiveBuffer);
                                         }
                                         SetOption(fd, SOL_SOCKET, SO_SNDTIMEO, limit);
                                       }})
                     .release();
  if (fd < 0) {
    throw std::runtime_error(std::string("connect to 127.0.0.1:") + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SSL* ssl = nullptr;
  if (tls_) {
    // Blocking, within the socket's timeouts; the connection is non-blocking afterwards.
    SetOption(fd, SOL_SOCKET, SO_RCVTIMEO, limit);
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      // No Conn owns the session or the socket yet, so both are released by hand before throwing.
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
      throw std::runtime_error("TLS handshake with 127.0.0.1:" + std::to_string(port) + " failed");
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  EventLoop& loop = *loops_[static_cast<std::size_t>(index) % loops_.size()];
  auto conn =
      std::make_unique<Conn>(proto_, fd, loop.epfd(), index, plan.name, plan.peer, plan.role);
  Conn* c = conn.get();
  // Set before the socket joins the epoll set: from that moment the loop thread may read from it
  // and has to know whether it is a TLS connection.
  c->ssl_ = ssl;
  {
    std::lock_guard<std::mutex> lock(connsMutex_);
    conns_.push_back(std::move(conn));
  }
  std::lock_guard<std::mutex> lock(c->mutex_);
  epoll_event ev{};
  ev.events = c->InterestLocked();
  ev.data.ptr = c;
  if (::epoll_ctl(loop.epfd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return c;
}

// Connects from several threads at once; out keeps the order of plans whichever thread made the
// connection. On failure the first error is thrown, while connections already made stay in the
// swarm until Close.
std::vector<Conn*> Swarm::AddMany(uint16_t port, const std::vector<ClientPlan>& plans, int threads,
                                  const std::function<void(Conn&)>& prepare,
                                  std::chrono::seconds timeout) {
  std::vector<Conn*> out(plans.size(), nullptr);
  std::atomic<std::size_t> next{0};
  std::mutex errorMutex;
  std::string error;
  const auto deadline = Clock::now() + timeout;
  std::vector<std::thread> workers;
  for (int t = 0; t < std::max(1, threads); ++t) {
    workers.emplace_back([&] {
      for (;;) {
        // An atomic ticket: each value goes to one worker, so two threads do not connect the same
        // plan or write the same slot.
        const std::size_t i = next++;
        if (i >= plans.size()) return;
        try {
          if (Clock::now() > deadline) throw std::runtime_error("out of time while connecting");
          out[i] = Add(port, plans[i]);
          // Runs on the worker threads, so prepare must cope with concurrent calls for different
          // connections.
          if (prepare) prepare(*out[i]);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (error.empty()) error = plans[i].name + ": " + e.what();
          next = plans.size();  // the others stop too
          return;
        }
      }
    });
  }
  // Joined before the error is thrown, because destroying a joinable std::thread ends the program.
  for (auto& w : workers) w.join();
  if (!error.empty()) throw std::runtime_error(error);
  return out;
}

// A negative rate reads at full speed, 0 reads nothing, and a positive one is a budget in bytes
// per second. For the last two, read interest is dropped from epoll, and the loop's timed pass
// does the reading.
void Swarm::SetReadRate(Conn* conn, int64_t bytesPerSecond) {
  // Must pick the loop by the same formula as Add, or the rate would go to a thread that does not
  // serve this connection.
  EventLoop& loop = *loops_[static_cast<std::size_t>(conn->index()) % loops_.size()];
  loop.Throttle(conn, bytesPerSecond);
  std::lock_guard<std::mutex> lock(conn->mutex_);
  conn->reading_ = bytesPerSecond < 0;
  if (conn->registered_) {
    epoll_event ev{};
    ev.events = conn->InterestLocked();
    ev.data.ptr = conn;
    ::epoll_ctl(loop.epfd(), EPOLL_CTL_MOD, conn->fd(), &ev);
  }
}

// Runs on the thread of the connection's loop. With several loops, handlers run at the same time
// and must guard what they share.
void Swarm::Dispatch(Conn& c, Event& e) {
  bool control = true;
  switch (e.type) {
    case Event::kHeartbeat:
      ++c.heartbeats;
      break;
    case Event::kRegisterOk:
      ++c.registerOk;
      break;
    case Event::kRegisterNo:
      ++c.registerNo;
      break;
    case Event::kLoginOk:
      ++c.loginOk;
      break;
    case Event::kLoginNo:
      ++c.loginNo;
      break;
    case Event::kWelcome:
      ++c.welcomes;
      break;
    case Event::kNamesEnd:
      ++c.namesEnds;
      break;
    case Event::kClosed:
      c.closed = true;
      break;
    default:
      // Chats, name lists and the like change no counter here, so they do not wake the waiters;
      // under a flood of messages that would cost a wake-up each.
      control = false;
  }
  // Called after the counter has moved, so the handler sees the new value.
  if (handler_) handler_(c, e);
  if (control) Notify();
}

// The empty lock closes a gap: a waiter holds waitMutex_ from its check until it sleeps, so after
// this lock it has either yet to check or is already asleep and gets the signal. Without it, the
// signal could fall in between.
void Swarm::Notify() {
  { std::lock_guard<std::mutex> lock(waitMutex_); }
  changed_.notify_all();
}

// done runs with waitMutex_ held, so it must not call Notify or wait itself. It is tested before
// the deadline, so a condition already met gives true even when time is up.
bool Swarm::WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(waitMutex_);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // Wakes at least every 20 ms, since done may depend on something that sends no signal, such as
    // a count the handler keeps of chats.
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
}

bool Swarm::WaitCounter(Conn& c, std::atomic<int> Conn::*counter, int n,
                        Clock::time_point deadline) {
  // A closed connection ends the wait early, and the second test then decides: waiting for 2, a
  // close after 1 gives false, while a close after the second gives true.
  return WaitUntil([&] { return (c.*counter) >= n || c.closed; }, deadline) && (c.*counter) >= n;
}

}  // namespace framechat::bench
