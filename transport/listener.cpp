#include "transport/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "transport/errors.h"
#include "transport/limits.h"

namespace framechat {

int SystemListenBacklog(int atLeast) {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(in >> value) || value <= atLeast || value > std::numeric_limits<int>::max()) {
    return atLeast;
  }
  return static_cast<int>(value);
}

std::string BindErrorText(const std::string& address, uint16_t port, int err) {
  // The system's reason comes first: the fixed sentence after it names only one of them.
  const std::string where = (address.find(':') != std::string::npos ? "[" + address + "]"
                                                                     : address) +
                            ":" + std::to_string(port);
  std::string text = std::string(std::strerror(err)) + " (" + where + ")";
  if (err == EADDRINUSE) {
    text += "; another program listens on port " + std::to_string(port) +
            ": stop it or choose another port with --port";
  } else if (err == EADDRNOTAVAIL) {
    text += "; no interface of this machine has that address: check --listen";
  } else if (err == EACCES) {
    text += "; ports below 1024 need privileges: choose another with --port";
  }
  return text + ". Could not bind socket. Address and port are already in use.";
}

Listener::Listener(ConnectionHandlers& handlers, ListenerOptions options)
    : handlers_(handlers), options_(std::move(options)) {}

Listener::~Listener() { Deactivate(); }

void Listener::Activate() {
  if (active()) return;
  // An IPv4 address, or an IPv6 one; on IPv6 the socket takes IPv4 clients too.
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    addrLen = sizeof *v4;
  } else if (::inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    addrLen = sizeof *v6;
  } else {
    throw Error(ErrorKind::kBind, "Could not bind socket. Invalid address " + options_.address);
  }
  // Non-blocking, so that each wake-up accepts everything waiting in the backlog.
  Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw SocketError("socket", errno);
  int one = 1;
  // A restart right after clients were connected must bind at once.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      ::listen(fd.get(), SystemListenBacklog(options_.backlog)) != 0) {
    throw Error(ErrorKind::kBind, BindErrorText(options_.address, options_.port, errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort_ = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw SocketError("pipe", errno);
  Fd wakeRead(pipeFds[0]);
  Fd wakeWrite(pipeFds[1]);
  output_.Start();
  listenFd_ = std::move(fd);
  wakePipe_[0] = std::move(wakeRead);
  wakePipe_[1] = std::move(wakeWrite);
  stopping_ = false;
  try {
    if (options_.failThreadStart && options_.failThreadStart()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    // Without its thread the listener must not count as active: it would never accept, and
    // Deactivate would join a thread that does not exist.
    listenFd_.Reset();
    wakePipe_[0].Reset();
    wakePipe_[1].Reset();
    output_.Stop();
    throw SocketError("start the accepting thread", e.code().value());
  }
}

void Listener::Deactivate() {
  if (!active()) return;
  stopping_ = true;
  char byte = 1;
  (void)!::write(wakePipe_[1].get(), &byte, 1);
  acceptThread_.join();
  listenFd_.Reset();
  wakePipe_[0].Reset();
  wakePipe_[1].Reset();

  {
    // Marked once: no connection starts any more, and each marked thread ends by itself.
    std::lock_guard<std::mutex> lock(slotsMutex_);
    for (auto& slot : live_) slot->connection->MarkClosing();
  }
  // Join every thread: each runs its ServerDisconnect, then moves itself to finished_.
  for (;;) {
    std::list<std::unique_ptr<Slot>> done;
    {
      std::unique_lock<std::mutex> lock(slotsMutex_);
      finishedChanged_.wait(lock, [&] { return !finished_.empty() || live_.empty(); });
      if (finished_.empty()) break;
      done.swap(finished_);
    }
    for (auto& slot : done) pthread_join(slot->thread, nullptr);
  }
  output_.Stop();
}

std::size_t Listener::LiveCount() {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return live_.size();
}

namespace {

// A new descriptor always has the lowest free number, so every number below fd is taken and at
// most limit - fd - 1 remain. Under a tiny limit the reserve shrinks to a quarter of it, so
// that some connections are still served.
bool LeavesTooFewDescriptors(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve = std::min<rlim_t>(limits::kReservedDescriptors, limit.rlim_cur / 4);
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

}  // namespace

void Listener::AcceptLoop() {
  pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakePipe_[0].get(), POLLIN, 0}};
  while (!stopping_) {
    int r = ::poll(fds, 2, 1000);
    ReapFinished();
    if (r <= 0 || stopping_) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    while (!stopping_) {
      Fd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) {
        if (LeavesTooFewDescriptors(fd.get())) {
          fd.Reset();  // refused: the connection sees its end at once instead of hanging
          if (options_.onRefused) options_.onRefused("descriptors");  // operator counters
        } else {
          StartConnection(std::move(fd));
        }
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays in the backlog and the socket stays readable: wait a
        // little instead of spinning, then try again once descriptors may have come free.
        pollfd wake{wakePipe_[0].get(), POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(limits::kAcceptRetryDelay.count()));
        break;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Every other error (ECONNABORTED, EINTR, ...) concerns one connection; keep accepting.
    }
  }
}

void Listener::StartConnection(Fd fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  int one = 1;
  // A frame's header and body are separate writes; Nagle would hold the body back.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // What the kernel holds for a peer is out of sight of the no-progress clock; left to grow to
  // its automatic maximum it would hide a stuck reader for seconds before the queue sees it.
  int sendBuffer = static_cast<int>(limits::kSocketSendBuffer);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (peer.ss_family == AF_INET6) {
    const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    port = ntohs(p6->sin6_port);
    // An IPv4 client of an IPv6 listener arrives as ::ffff:a.b.c.d; it keeps its plain IPv4
    // text, as on an IPv4 listener.
    if (IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr)) {
      ::inet_ntop(AF_INET, &p6->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      ::inet_ntop(AF_INET6, &p6->sin6_addr, ip, sizeof ip);
    }
  } else {
    const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
    port = ntohs(p4->sin_port);
    ::inet_ntop(AF_INET, &p4->sin_addr, ip, sizeof ip);
  }

  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  slot->connection =
      std::make_shared<SocketConnection>(std::move(fd), ip, port, output_, options_.output);
  Slot* raw = slot.get();

  std::lock_guard<std::mutex> lock(slotsMutex_);
  auto it = live_.insert(live_.end(), std::move(slot));
  raw->position = it;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, options_.threadStack);
  int err = options_.failThreadStart && options_.failThreadStart()
                ? EAGAIN
                : pthread_create(&raw->thread, &attr, &Listener::RunConnection, raw);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // No thread, no handlers: close this connection and go on serving the others.
    live_.erase(it);
    if (options_.onRefused) options_.onRefused("thread");  // operator counters
  }
}

void* Listener::RunConnection(void* arg) {
  auto* slot = static_cast<Slot*>(arg);
  slot->owner->Serve(*slot);
  return nullptr;
}

void Listener::Serve(Slot& slot) {
  SocketConnection& c = *slot.connection;
  // The one catch site of a connection thread: any failure ends this connection only.
  try {
    handlers_.ServerConnect(c);
    while (handlers_.ServerExecute(c) && !c.IsClosing()) {
    }
  } catch (...) {
  }
  try {
    handlers_.ServerDisconnect(c);
  } catch (...) {
  }
  // Replies to a client that closed its side after its last request still reach it, unless
  // it stops reading them (the output thread then closes it).
  c.WaitForOutputAtMost(0);
  c.MarkClosing();
  output_.Forget(c);
  std::lock_guard<std::mutex> lock(slotsMutex_);
  // The descriptor closes with the last owner of the connection, so a reused number is never
  // hit by a late write.
  finished_.push_back(std::move(*slot.position));
  live_.erase(slot.position);
  finishedChanged_.notify_all();
}

void Listener::ReapFinished() {
  std::list<std::unique_ptr<Slot>> done;
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    done.swap(finished_);
  }
  for (auto& slot : done) pthread_join(slot->thread, nullptr);
}

}  // namespace framechat
