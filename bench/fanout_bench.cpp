// Chat fan-out: one sender to N receivers, and 100 one-to-one pairs; framechat against ngircd,
// a small IRC server, as a yardstick.
//
//   framechat-bench-fanout [--sizes 10,100,500] [--pairs 100] [--window 8] [--no-ngircd]
//
// Counting: the N receivers are the clients other than the sender, for both servers.
// framechat also sends a copy of every chat to everyone back to its sender and an echo of every
// one-to-one chat; those are taken off the wire and not counted. IRC sends the sender nothing.
//
// Each size runs two phases: one chat in flight at a time (latency without queueing), then
// `window` chats in flight (throughput). A chat's latency runs from its send to its delivery to
// the last of the N receivers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "transport/errors.h"

namespace framechat::bench {
namespace {

// Used twice over: as the limit for a single client's login or registration, and as the limit in
// WaitReady for a whole group of clients to join.
constexpr auto kJoinTimeout = std::chrono::seconds(120);
// Applies afresh to every wait for a delivery, so a long run may take far more than this as long
// as no single wait does.
constexpr auto kDeliveryTimeout = std::chrono::seconds(10);

// Defaults for a run without flags. main checks the ranges of all three numbers before Run sees
// them, so the code further down relies on them without checking again.
struct Options {
  std::vector<int> sizes = {10, 100, 500};
  int pairs = 100;
  int window = 8;
  bool ngircd = true;
};

// The sequence number of a benchmark text "seq K", or -1.
int SeqOf(const std::string& text) {
  // rfind with position 0 only matches at the very start, so it works as a prefix test. "seq 12"
  // gives 12; a text without the prefix gives -1, which DeliveryTracker::Delivered drops.
  if (text.rfind("seq ", 0) != 0) return -1;
  return std::atoi(text.c_str() + 4);
}

// One client of either server, as the benchmark uses it. A send and a receive may run on two
// threads at once; each of them on one thread only.
class ChatEndpoint {
 public:
  // Endpoints are owned and destroyed through pointers to this base, so the destructor must be
  // virtual for the derived one to close its connection.
  virtual ~ChatEndpoint() = default;
  virtual void SendToAll(const std::string& text) = 0;
  virtual void SendTo(const std::string& user, const std::string& text) = 0;
  // The text of the next chat from someone else, or nothing when the timeout passes first.
  virtual std::optional<std::string> NextChat(std::chrono::milliseconds timeout) = 0;
};

// The view of a server that RunFanout and RunPairs work with, so both servers go through the same
// measuring code. ClientThreads calls Join from several threads at once, so an implementation must
// not change unguarded shared state in it.
class ChatServer {
 public:
  virtual ~ChatServer() = default;
  virtual std::string name() const = 0;
  // A connected client, logged in (framechat) or registered (IRC), in the channel when asked.
  virtual std::unique_ptr<ChatEndpoint> Join(const std::string& user, bool channel) = 0;
  virtual pid_t pid() const = 0;
  virtual ChildProcess::StopResult Stop() = 0;
};

// framechat.

class FramechatEndpoint : public ChatEndpoint {
 public:
  FramechatEndpoint(FrameClient client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  // The recipient field holds the name that stands for everyone; a one-to-one chat takes the same
  // path with a user's name there instead.
  void SendToAll(const std::string& text) override { SendChat(client_, name_, "所有人", text); }
  void SendTo(const std::string& user, const std::string& text) override {
    SendChat(client_, name_, user, text);
  }
  std::optional<std::string> NextChat(std::chrono::milliseconds timeout) override {
    // The predicate picks the frame to return, so frames of other kinds and the client's own chats
    // never count as the next chat.
    auto frame = WaitForFrame(
        client_,
        [&](const Frame& f) {
          if (f.kind() != "chat") return false;  // name lists pushed at every login
          Lines lines = f.lines();
          return lines.size() >= 3 && lines[0] != name_;  // own copies and echoes
        },
        Clock::now() + timeout);
    if (!frame) return std::nullopt;
    return frame->lines()[2];
  }

 private:
  FrameClient client_;
  std::string name_;
};

// Runs a framechat server on a free loopback port with a temporary folder of its own. Every user
// who will join must be named in the constructor, because that is where the accounts are written.
class FramechatServer : public ChatServer {
 public:
  explicit FramechatServer(const std::vector<std::string>& users) : folder_("framechat-fanout") {
    std::vector<std::pair<std::string, std::string>> accounts;
    // Join builds the password by the same rule, so "r0" logs in with "pw-r0". Change the two
    // together.
    for (const std::string& u : users) accounts.push_back({u, "pw-" + u});
    // Must come before the server starts, as it is started on this folder and the clients log in
    // right afterwards.
    WriteAccountsFile(folder_.path(), accounts);
    port_ = FreeLoopbackPort();
    server_ = StartBenchServer({folder_.path(), port_, 0, 65536});
  }

  std::string name() const override { return "framechat"; }
  // The channel flag is ignored: a chat to everyone needs no channel here, a login is enough.
  std::unique_ptr<ChatEndpoint> Join(const std::string& user, bool) override {
    FrameClient client = ConnectAccepted(port_);
    // The deadline is taken once the connection has been accepted, so time spent connecting does
    // not shorten the time for the login.
    if (!Login(client, user, "pw-" + user, Clock::now() + kJoinTimeout)) {
      throw std::runtime_error("login of " + user + " refused or unanswered");
    }
    return std::make_unique<FramechatEndpoint>(std::move(client), user);
  }
  pid_t pid() const override { return server_.pid(); }
  // Clients stay connected meanwhile: the server marks every connection closing first, so the
  // name-list pushes of the disconnects fail at once instead of filling unread sockets.
  ChildProcess::StopResult Stop() override { return server_.Stop(std::chrono::seconds(60)); }

 private:
  // Declared before server_ because members are destroyed in reverse order: the process handle
  // goes first and the folder it was started on after it.
  TempFolder folder_;
  uint16_t port_ = 0;
  ChildProcess server_;
};

// IRC, just enough of it: NICK, USER, JOIN, PRIVMSG, PING.

class IrcEndpoint : public ChatEndpoint {
 public:
  // Connects at once and throws SocketError on failure, so an endpoint that exists has a connected
  // socket. Registering is a separate step, Register.
  IrcEndpoint(uint16_t port, std::string nick) : nick_(std::move(nick)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SocketError("socket", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // close may overwrite errno, so the cause is saved first. The socket is closed by hand here
      // because the destructor does not run when a constructor throws.
      int err = errno;
      ::close(fd_);
      throw SocketError("connect to ngircd", err);
    }
    // TCP_NODELAY turns off Nagle's algorithm. Otherwise a short PRIVMSG could be held back until
    // earlier data is acknowledged, and that wait would show up as server latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~IrcEndpoint() override { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice, perhaps after it
  // had been given to another connection.
  IrcEndpoint(const IrcEndpoint&) = delete;
  IrcEndpoint& operator=(const IrcEndpoint&) = delete;

  // Registers the nick and, when asked, joins #bench; waits for the server's confirmations.
  void Register(bool channel, Clock::time_point deadline) {
    // The order matters: NICK and USER together register the client, and JOIN is sent only after
    // numeric 001 confirms that. All the waits share one deadline.
    SendLine("NICK " + nick_);
    SendLine("USER " + nick_ + " 0 * :" + nick_);
    WaitForNumeric(" 001 ", deadline);
    if (channel) {
      SendLine("JOIN #bench");
      WaitForNumeric(" 366 ", deadline);  // end of the channel's name list
    }
  }

  void SendToAll(const std::string& text) override { SendLine("PRIVMSG #bench :" + text); }
  void SendTo(const std::string& user, const std::string& text) override {
    SendLine("PRIVMSG " + user + " :" + text);
  }
  std::optional<std::string> NextChat(std::chrono::milliseconds timeout) override {
    // One fixed deadline for the whole loop, so lines that are not chats cannot stretch the
    // timeout by restarting it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) return std::nullopt;
      // Example: in ":a0!~a0@host PRIVMSG b0 :seq 12" this finds the command, and the search for "
      // :" from there skips the colon that opens the line. What follows is the text, "seq 12".
      // Lines without the command, such as joins and numerics, are passed over.
      auto at = line->find(" PRIVMSG ");
      if (at == std::string::npos) continue;
      auto text = line->find(" :", at + 1);
      if (text != std::string::npos) return line->substr(text + 2);
    }
  }

 private:
  void SendLine(const std::string& line) {
    // Two threads can get here: the one that sends chats and the reading one, which answers PINGs
    // from ReadLine. Without the lock, a send that goes out in parts could have another line mixed
    // into it.
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::string bytes = line + "\r\n";
    std::string_view rest = bytes;
    // send may take only part of the bytes, so the loop drops what was taken and goes on until the
    // line, with its CR LF, is out.
    while (!rest.empty()) {
      // With MSG_NOSIGNAL a closed peer gives the error EPIPE, which becomes an exception, instead
      // of a SIGPIPE that would end the whole benchmark.
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 does not set errno, so EPIPE stands in for it there.
      if (n <= 0) throw SocketError("send to ngircd", n < 0 ? errno : EPIPE);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads and discards lines until one holds the numeric. Callers pass it with a space on each
  // side, " 001 ", so that it matches a whole field and not digits inside a word; the spaces also
  // fit into the error text, as in "r0: no 001 reply".
  void WaitForNumeric(const char* numeric, Clock::time_point deadline) {
    for (;;) {
      auto line = ReadLine(deadline);
      if (!line) throw std::runtime_error(nick_ + ": no" + std::string(numeric) + "reply");
      if (line->find(numeric) != std::string::npos) return;
      // An ERROR line ends the wait at once with the server's own words, instead of letting the
      // deadline run out.
      if (line->rfind("ERROR", 0) == 0) throw std::runtime_error(nick_ + ": " + *line);
    }
  }

  // The next line without its line end, answering PINGs on the way; nothing at the deadline.
  std::optional<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      // Complete lines already in the buffer are handed out before the clock is looked at, so a
      // passed deadline does not hold back data that has arrived.
      auto end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        // Only the offset moves; erasing each line from the front would shift the rest of the
        // buffer every time.
        start_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "PING :abc" is answered with "PONG :abc" and never reaches the caller. This works only
        // while someone keeps reading, one reason why senders have a reading thread as well.
        if (line.rfind("PING ", 0) == 0) {
          SendLine("PONG " + line.substr(5));
          continue;
        }
        return line;
      }
      // No complete line is left, so what follows start_ is the beginning of one at most. It moves
      // to the front, and the next recv appends the rest.
      buffer_.erase(0, start_);
      start_ = 0;
      // The cast cuts off fractions, so less than a millisecond left counts as expired. The check
      // also keeps negative values from poll, which would take them as "wait without limit".
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // A signal only interrupts the wait; the loop works out the remaining time again from the
      // fixed deadline.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw SocketError("poll", errno);
      if (r == 0) return std::nullopt;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SocketError("recv from ngircd", errno);
      // A return of 0 means that the server has closed its side. It is thrown, not returned as
      // nothing, so that callers can tell it from a timeout.
      if (n == 0) throw ConnectionClosedError();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string nick_;
  std::string buffer_;
  // Offset of the first byte in buffer_ not yet handed out; everything before it is used up and
  // goes at the next erase.
  std::size_t start_ = 0;
  std::mutex sendMutex_;
};

// The ngircd counterpart of FramechatServer. It needs no list of users, since Join simply
// registers whatever nick it is given.
class NgircdServer : public ChatServer {
 public:
  explicit NgircdServer(const std::filesystem::path& executable) : folder_("framechat-ngircd") {
    port_ = FreeLoopbackPort();
    server_ = StartNgircd(executable, folder_.path(), port_);
  }

  std::string name() const override { return "ngircd"; }
  std::unique_ptr<ChatEndpoint> Join(const std::string& user, bool channel) override {
    auto endpoint = std::make_unique<IrcEndpoint>(port_, user);
    // If registration throws, the unique_ptr destroys the endpoint and so closes its socket.
    endpoint->Register(channel, Clock::now() + kJoinTimeout);
    return endpoint;
  }
  pid_t pid() const override { return server_.pid(); }
  ChildProcess::StopResult Stop() override { return server_.Stop(std::chrono::seconds(30)); }

 private:
  TempFolder folder_;
  uint16_t port_ = 0;
  ChildProcess server_;
};

// Clients that read on their own threads until told to stop. Joining happens on those threads
// too, so that every joined client keeps reading while the others join.
class ClientThreads {
 public:
  using OnChat = std::function<void(int index, const std::string& text)>;

  // Threads must be joined before the members go: they use endpoints_ and the atomics, and
  // destroying a std::thread that is still joinable ends the program.
  ~ClientThreads() { StopAll(); }

  // Starts one thread per user: join, then read chats until stopped.
  void Start(ChatServer& server, const std::vector<std::string>& users, bool channel,
             OnChat onChat) {
    // Sized before the first thread starts, so the vector never moves while threads write to it.
    // Each thread stores only into its own element and needs no lock for that.
    endpoints_.resize(users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
      // user and onChat are copied into the thread, since callers pass temporaries. The server is
      // held by reference and must outlive the threads, and this object must stay where it is.
      threads_.emplace_back([this, &server, user = users[i], channel, onChat, i] {
        try {
          // Both servers listen with a small backlog: a few joins at a time keep connects from
          // being dropped and retried a second later.
          joinSlots_.acquire();
          std::unique_ptr<ChatEndpoint> joined;
          try {
            joined = server.Join(user, channel);
          } catch (...) {
            // A failed join must give its slot back too. Otherwise eight failures would leave the
            // other threads waiting in acquire for good, and StopReading would hang in join.
            joinSlots_.release();
            throw;
          }
          joinSlots_.release();
          endpoints_[i] = std::move(joined);
          // Raised only after the endpoint is stored, so whoever sees the full count in WaitReady
          // also sees the pointers that endpoint() follows.
          ++ready_;
          // An upper limit on reading, so the thread ends by itself even if stop_ is never set.
          const auto end = Clock::now() + std::chrono::minutes(20);
          while (!stop_ && Clock::now() < end) {
            // The short timeout is what lets the loop notice stop_: a quiet client looks at it
            // about every 100 ms.
            auto text = endpoints_[i]->NextChat(std::chrono::milliseconds(100));
            // An empty onChat means read and discard, as for the senders, whose incoming copies
            // only have to be taken off the socket.
            if (text && onChat) onChat(static_cast<int>(i), *text);
          }
        } catch (const std::exception& e) {
          // Errors after stop_ are part of closing down and are not recorded. Of the others only
          // the first is kept, with the user's name before it.
          if (!stop_) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (error_.empty()) error_ = user + ": " + e.what();
          }
          ++failed_;
        }
      });
    }
  }

  // True once every client has joined; false when one failed or the time ran out.
  bool WaitReady(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // Checked before the count, so a single failed client ends the wait at once instead of after
      // the full timeout.
      if (failed_ > 0) return false;
      // threads_ holds one thread per user and is filled by Start, so WaitReady must be called
      // after Start has returned.
      if (ready_ == static_cast<int>(threads_.size())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Valid only after WaitReady has returned true; until then the pointer may still be null.
  ChatEndpoint& endpoint(std::size_t i) { return *endpoints_[i]; }
  std::string error() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return error_;
  }

  // Ends the reading but leaves the connections open, which RunFanout and RunPairs need for
  // stopping the server with its clients still connected. A second call does nothing, as the
  // threads are no longer joinable.
  void StopReading() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // The threads are joined first because they read through the endpoints that are then destroyed.
  void StopAll() {
    StopReading();
    endpoints_.clear();
  }

 private:
  std::vector<std::unique_ptr<ChatEndpoint>> endpoints_;
  std::vector<std::thread> threads_;
  std::counting_semaphore<> joinSlots_{8};
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<int> failed_{0};
  std::mutex errorMutex_;
  std::string error_;
};

// Which chats reached how many receivers, and when the last one did.
class DeliveryTracker {
 public:
  DeliveryTracker(int messages, int receivers)
      : messages_(messages),
        receivers_(receivers),
        counts_(new std::atomic<int>[messages]),
        sentNs_(new std::atomic<int64_t>[messages]),
        doneNs_(new std::atomic<int64_t>[messages]) {
    // Zero in doneNs_ means "not yet delivered to all"; LatenciesMs relies on it to leave out such
    // chats.
    for (int i = 0; i < messages; ++i) {
      counts_[i] = 0;
      sentNs_[i] = 0;
      doneNs_[i] = 0;
    }
  }

  // Call it before the chat is sent: the receivers run on other threads and may have the chat
  // before the send returns.
  void Sent(int seq) { sentNs_[seq] = NowNanos(); }
  void Delivered(int seq) {
    // Texts that are not "seq K" arrive here as -1 and must not index the arrays.
    if (seq < 0 || seq >= messages_) return;
    // Each atomic increment gives its thread a different value, so exactly one sees the full
    // count. With 3 receivers that is the third delivery, and its time is the time of the last
    // one.
    if (++counts_[seq] != receivers_) return;
    // Stored before completed_ goes up, so a thread that WaitCompleted lets through finds the time
    // already there.
    doneNs_[seq] = NowNanos();
    {
      // Counting under the mutex keeps the increment from falling between a waiter's check and its
      // going to sleep, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      ++completed_;
    }
    done_.notify_all();
  }
  // True once at least n chats reached every receiver.
  bool WaitCompleted(int n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts finished chats, whichever they are, not a particular one. An n of 0 or less is met at
    // once.
    return done_.wait_until(lock, deadline, [&] { return completed_ >= n; });
  }
  // Covers the chats from `from` up to but not including `to`, in milliseconds. Chats that did not
  // reach every receiver are left out, so the result may be shorter than the range, or empty.
  std::vector<double> LatenciesMs(int from, int to) const {
    std::vector<double> out;
    for (int i = from; i < to; ++i) {
      if (doneNs_[i] != 0) out.push_back((doneNs_[i] - sentNs_[i]) / 1e6);
    }
    return out;
  }
  int64_t sentNs(int i) const { return sentNs_[i]; }
  // Gives 0 when no chat in the range was completed, which RunFanout's check for a positive time
  // allows for.
  int64_t LastDoneNs(int from, int to) const {
    int64_t last = 0;
    for (int i = from; i < to; ++i) last = std::max<int64_t>(last, doneNs_[i]);
    return last;
  }

 private:
  const int messages_;
  const int receivers_;
  std::unique_ptr<std::atomic<int>[]> counts_;
  std::unique_ptr<std::atomic<int64_t>[]> sentNs_;
  std::unique_ptr<std::atomic<int64_t>[]> doneNs_;
  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_; the arrays above are atomics and are read and written without it.
  int completed_ = 0;
};

struct FanoutResult {
  bool ok = false;
  std::string error;
  Summary unloaded;  // one chat in flight, ms
  Summary loaded;    // `window` chats in flight, ms
  double deliveriesPerSecond = 0;
  int messages = 0;
  long serverRssKiB = -1;
  ChildProcess::StopResult stop;
};

// Measures one size on a freshly started server and stops that server at the end, so each call
// needs a new one. n must be at least 1, as it is a divisor below; main sees to that.
FanoutResult RunFanout(ChatServer& server, int n, int window) {
  FanoutResult result;
  const int latencyMessages = 200;
  // Keeps the number of deliveries near 100000 within limits: N=10 gives 10000, cut to 2000 chats;
  // N=100 gives 1000; N=500 gives 200.
  const int throughputMessages = std::clamp(100000 / n, 200, 2000);
  const int total = latencyMessages + throughputMessages;
  // Declared before the client threads that report to it, so on every way out those threads are
  // joined before the tracker is destroyed.
  DeliveryTracker tracker(total, n);

  std::vector<std::string> users;
  for (int i = 0; i < n; ++i) users.push_back("r" + std::to_string(i));
  ClientThreads receivers;
  receivers.Start(server, users, true,
                  [&](int, const std::string& text) { tracker.Delivered(SeqOf(text)); });
  ClientThreads sender;
  if (!receivers.WaitReady(kJoinTimeout)) {
    result.error = "receivers did not all join: " + receivers.error();
    return result;
  }
  sender.Start(server, {"sender"}, true, nullptr);  // its thread takes its own copies away
  if (!sender.WaitReady(kJoinTimeout)) {
    result.error = "sender did not join: " + sender.error();
    return result;
  }
  // The name lists that the last logins pushed are still on their way to the receivers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read after everyone has joined and before the first chat, so it shows the memory for the
  // connections and not for queued chats.
  result.serverRssKiB = ReadProcMemory(server.pid()).rssKiB;
  ChatEndpoint& out = sender.endpoint(0);

  try {
    for (int k = 0; k < latencyMessages; ++k) {
      tracker.Sent(k);
      out.SendToAll("seq " + std::to_string(k));
      // Chat k goes out with k chats complete, so waiting for k + 1 means waiting for this very
      // chat. Nothing else is in flight.
      if (!tracker.WaitCompleted(k + 1, Clock::now() + kDeliveryTimeout)) {
        throw std::runtime_error("chat " + std::to_string(k) + " did not reach every receiver");
      }
    }
    for (int k = latencyMessages; k < total; ++k) {
      // With a window of 8, chat 208 waits until 201 chats are complete. At most 7 of the 208 sent
      // are then unfinished, and this one makes 8. The first few pass at once, since the 200
      // latency chats are done.
      if (!tracker.WaitCompleted(k - window + 1, Clock::now() + kDeliveryTimeout)) {
        throw std::runtime_error("chat " + std::to_string(k - window) +
                                 " did not reach every receiver");
      }
      tracker.Sent(k);
      out.SendToAll("seq " + std::to_string(k));
    }
    if (!tracker.WaitCompleted(total, Clock::now() + kDeliveryTimeout)) {
      throw std::runtime_error("the last chats did not reach every receiver");
    }
  } catch (const std::exception& e) {
    // The error is kept, not passed on, so that the chats that did get through are still
    // summarized and the server is still stopped.
    result.error = e.what();
  }
  result.unloaded = Summarize(tracker.LatenciesMs(0, latencyMessages));
  result.loaded = Summarize(tracker.LatenciesMs(latencyMessages, total));
  // From the send of the first chat in the loaded phase to the last complete delivery in it. If
  // that phase was never reached, both times are 0 and the check below leaves the rate at 0.
  const double seconds =
      (tracker.LastDoneNs(latencyMessages, total) - tracker.sentNs(latencyMessages)) / 1e9;
  result.messages = throughputMessages;
  // Each chat counts once per receiver: 1000 chats to 100 receivers in 2 s make 50000
  // deliveries/s.
  if (seconds > 0) result.deliveriesPerSecond = double(throughputMessages) * n / seconds;
  result.ok = result.error.empty();
  // The readers stop before the server does, so that its closing of the connections does not reach
  // them as an error.
  sender.StopReading();
  receivers.StopReading();
  // Stopped while its clients are still connected; they close when this returns.
  result.stop = server.Stop();
  return result;
}

struct PairsResult {
  bool ok = false;
  std::string error;
  Summary latency;
  double messagesPerSecond = 0;
  int messages = 0;
  ChildProcess::StopResult stop;
};

// Pairs of one sender and one receiver each; every sender sends its next chat once its partner
// has the previous one.
PairsResult RunPairs(ChatServer& server, int pairs) {
  PairsResult result;
  const int perPair = 200;
  // Hand-over from a pair's receiver thread to its sender thread. got starts at -1 so that the
  // wait for chat 0 is not met before anything has arrived.
  struct Slot {
    std::mutex mutex;
    std::condition_variable arrived;
    int got = -1;
    int64_t gotNs = 0;
  };
  // Created at full size, since a Slot with its mutex cannot be moved, and before the receivers,
  // so that their threads are joined before the slots go.
  std::vector<Slot> slots(pairs);
  std::vector<std::string> receiverNames, senderNames;
  for (int p = 0; p < pairs; ++p) {
    receiverNames.push_back("b" + std::to_string(p));
    senderNames.push_back("a" + std::to_string(p));
  }
  ClientThreads receivers;
  receivers.Start(server, receiverNames, false, [&](int p, const std::string& text) {
    // The index counts along receiverNames, so receiver "b7" reports to slot 7, where the sender
    // thread of pair 7 waits.
    Slot& slot = slots[p];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.got = SeqOf(text);
      slot.gotNs = NowNanos();
    }
    slot.arrived.notify_all();
  });
  if (!receivers.WaitReady(kJoinTimeout)) {
    result.error = "receivers did not all join: " + receivers.error();
    return result;
  }
  ClientThreads senders;  // their threads take the echoes away
  senders.Start(server, senderNames, false, nullptr);
  if (!senders.WaitReady(kJoinTimeout)) {
    result.error = "senders did not all join: " + senders.error();
    return result;
  }
  // The same pause as in RunFanout, to let what the last logins set off settle before the clock
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // One list per pair, each filled by that pair's thread alone, so no lock is needed; they are
  // merged after the join.
  std::vector<std::vector<double>> latencies(pairs);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int p = 0; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      Slot& slot = slots[p];
      try {
        for (int k = 0; k < perPair; ++k) {
          const int64_t sent = NowNanos();
          // This thread only sends; the endpoint's own thread in ClientThreads does the reading.
          // That is the split between two threads that ChatEndpoint allows.
          senders.endpoint(p).SendTo(receiverNames[p], "seq " + std::to_string(k));
          // Locked only after the send, so the receiver's callback is not held up meanwhile. If
          // the chat has already arrived, the predicate is true and the wait returns at once.
          std::unique_lock<std::mutex> lock(slot.mutex);
          if (!slot.arrived.wait_until(lock, Clock::now() + kDeliveryTimeout,
                                       [&] { return slot.got >= k; })) {
            // Gives up this pair only. The others go on, and the latencies this pair has collected
            // so far still count.
            ++timeouts;
            return;
          }
          latencies[p].push_back((slot.gotNs - sent) / 1e6);
        }
      } catch (const std::exception&) {
        // An exception leaving a std::thread would end the program, so a failed send is counted
        // along with the timeouts.
        ++timeouts;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Wall time until the slowest pair has finished, so the rate is that of all pairs together and
  // not a sum of single rates.
  const double seconds = SecondsBetween(start, Clock::now());
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // Counts chats that arrived in time: 100 pairs with 200 each give 20000 when none fails.
  result.messages = static_cast<int>(all.size());
  result.latency = Summarize(all);
  result.messagesPerSecond = all.size() / seconds;
  if (timeouts > 0) result.error = std::to_string(timeouts.load()) + " pairs timed out";
  result.ok = result.error.empty();
  senders.StopReading();
  receivers.StopReading();
  result.stop = server.Stop();
  return result;
}

// Gives "-" when either side is zero or less, which avoids dividing by zero and a ratio drawn from
// a missing figure. 50000 against 40000 gives "1.25".
std::string Ratio(double a, double b) { return b > 0 && a > 0 ? Fixed(a / b, 2) : "-"; }

// The names must match those that RunFanout and RunPairs make up ("sender", "r", "a" and "b" with
// a number), as each needs an account to log in with. A count of 0 leaves its group out.
std::unique_ptr<ChatServer> MakeFramechat(int receivers, int pairs) {
  std::vector<std::string> users = {"sender"};
  for (int i = 0; i < receivers; ++i) users.push_back("r" + std::to_string(i));
  for (int p = 0; p < pairs; ++p) {
    users.push_back("a" + std::to_string(p));
    users.push_back("b" + std::to_string(p));
  }
  return std::make_unique<FramechatServer>(users);
}

// The member pointer picks the figure, such as &Summary::p99. An empty summary shows "-" and not a
// time of 0.
std::string Millis(const Summary& s, double Summary::*field) {
  return s.count ? Fixed(s.*field, 3) + " ms" : std::string("-");
}

std::string StopNote(const std::string& who, const ChildProcess::StopResult& stop) {
  return who + " stopped " + Fixed(stop.seconds, 2) + " s after SIGTERM" +
         (stop.exited ? "" : " (did not stop in time: killed)");
}

int Run(const Options& o) {
  // Done before any server starts: every client is a socket in this process, and child processes
  // inherit the limit for the server's end of those connections.
  const rlim_t files = RaiseFileLimit(65536);
  // An empty path stands for both "switched off" and "not found"; only the second prints the hint
  // below.
  const std::filesystem::path ngircd = o.ngircd ? FindExecutable("ngircd") : "";
  const bool haveIrc = !ngircd.empty();
  if (o.ngircd && !haveIrc) {
    std::cout << "ngircd not found (Debian: apt-get install ngircd); framechat alone.\n";
  }
  std::cout << "cores " << std::thread::hardware_concurrency() << ", RLIMIT_NOFILE " << files
            << ", window " << o.window << std::endl;
  // Wraps each cell of the ngircd columns. Without ngircd, ic keeps its default values, and this
  // shows "-" in place of their zeros.
  auto irc = [&](const std::string& text) { return haveIrc ? text : std::string("-"); };

  Table fan(
      "Chat to everyone: one sender, N receivers (N = the clients other than the sender, "
      "for both servers)",
      {"figure", "framechat", "ngircd", "framechat/ngircd", "note"});
  for (int n : o.sizes) {
    std::cout << "fan-out N=" << n << "..." << std::endl;
    FanoutResult fc, ic;
    {
      // The inner scope destroys this server before the ngircd one is started, so the two do not
      // compete for the processor while being measured.
      auto server = MakeFramechat(n, 0);
      fc = RunFanout(*server, n, o.window);
    }
    if (haveIrc) {
      NgircdServer server(ngircd);
      ic = RunFanout(server, n, o.window);
    }
    const std::string N = "N=" + std::to_string(n) + " ";
    fan.Row({N + "deliveries/s (" + std::to_string(fc.messages) + " chats, " +
                 std::to_string(o.window) + " in flight)",
             Fixed(fc.deliveriesPerSecond, 0), irc(Fixed(ic.deliveriesPerSecond, 0)),
             irc(Ratio(fc.deliveriesPerSecond, ic.deliveriesPerSecond)), "higher is better"});
    fan.Row({N + "send->last delivery p50, 1 in flight", Millis(fc.unloaded, &Summary::p50),
             irc(Millis(ic.unloaded, &Summary::p50)), irc(Ratio(fc.unloaded.p50, ic.unloaded.p50)),
             "lower is better"});
    fan.Row({N + "send->last delivery p99, 1 in flight", Millis(fc.unloaded, &Summary::p99),
             irc(Millis(ic.unloaded, &Summary::p99)), irc(Ratio(fc.unloaded.p99, ic.unloaded.p99)),
             "lower is better"});
    fan.Row({N + "send->last delivery p50, " + std::to_string(o.window) + " in flight",
             Millis(fc.loaded, &Summary::p50), irc(Millis(ic.loaded, &Summary::p50)),
             irc(Ratio(fc.loaded.p50, ic.loaded.p50)), "lower is better"});
    fan.Row({N + "send->last delivery p99, " + std::to_string(o.window) + " in flight",
             Millis(fc.loaded, &Summary::p99), irc(Millis(ic.loaded, &Summary::p99)),
             irc(Ratio(fc.loaded.p99, ic.loaded.p99)), "lower is better"});
    fan.Row({N + "server VmRSS with all joined", Fixed(fc.serverRssKiB / 1024.0, 1) + " MiB",
             irc(Fixed(ic.serverRssKiB / 1024.0, 1) + " MiB"), "", ""});
    // A failed run still gets its rows, from the chats that were completed; the note tells the
    // reader that the figures are partial.
    if (!fc.ok) fan.Note(N + "framechat: " + fc.error);
    if (haveIrc && !ic.ok) fan.Note(N + "ngircd: " + ic.error);
    if (!fc.stop.exited) fan.Note(N + StopNote("framechat", fc.stop));
    if (haveIrc && !ic.stop.exited) fan.Note(N + StopNote("ngircd", ic.stop));
  }
  fan.Note("framechat: every receiver logged in; the sender's own copy is read and not counted.");
  fan.Note("ngircd: every receiver joined #bench; IRC sends the sender no copy.");
  fan.Note("ngircd runs with penalties off (MaxPenaltyTime = 0), so its flood protection never");
  fan.Note("  delays the sender, and with DNS and ident lookups off.");
  fan.Note("No goal is set for these figures; ngircd is the yardstick.");
  fan.Print();

  std::cout << "one-to-one, " << o.pairs << " pairs..." << std::endl;
  PairsResult fc, ic;
  {
    // No fan-out receivers here, only the two accounts of every pair and "sender", which is always
    // included.
    auto server = MakeFramechat(0, o.pairs);
    fc = RunPairs(*server, o.pairs);
  }
  if (haveIrc) {
    NgircdServer server(ngircd);
    ic = RunPairs(server, o.pairs);
  }
  Table one("One-to-one: " + std::to_string(o.pairs) +
                " pairs, each sender's next chat once its partner has the last",
            {"figure", "framechat", "ngircd", "framechat/ngircd", "note"});
  one.Row({"messages delivered", std::to_string(fc.messages), irc(std::to_string(ic.messages)), "",
           ""});
  one.Row({"messages/s", Fixed(fc.messagesPerSecond, 0), irc(Fixed(ic.messagesPerSecond, 0)),
           irc(Ratio(fc.messagesPerSecond, ic.messagesPerSecond)), "higher is better"});
  one.Row({"send->delivery p50", Millis(fc.latency, &Summary::p50),
           irc(Millis(ic.latency, &Summary::p50)), irc(Ratio(fc.latency.p50, ic.latency.p50)),
           "lower is better"});
  one.Row({"send->delivery p99", Millis(fc.latency, &Summary::p99),
           irc(Millis(ic.latency, &Summary::p99)), irc(Ratio(fc.latency.p99, ic.latency.p99)),
           "lower is better"});
  if (!fc.ok) one.Note("framechat: " + fc.error);
  if (haveIrc && !ic.ok) one.Note("ngircd: " + ic.error);
  if (!fc.stop.exited) one.Note(StopNote("framechat", fc.stop));
  one.Note("framechat also echoes each chat to its sender; the echo is read and not counted.");
  one.Note("No goal is set for these figures; ngircd is the yardstick.");
  one.Print();
  // Failed deliveries and slow stops appear as notes in the tables and do not change the exit
  // status; only an exception leads to 1, in main.
  return 0;
}

}  // namespace
}  // namespace framechat::bench

// Exit status 2 stands for a bad command line, 1 for an exception during the run and 0 for a run
// that went through to the last table.
int main(int argc, char** argv) {
  framechat::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--no-ngircd") {
      o.ngircd = false;
    } else if (i + 1 < argc && flag == "--sizes") {
      // The list given replaces the default sizes and does not add to them. A flag without its
      // value fails the i + 1 < argc test and ends at the usage text.
      o.sizes.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) o.sizes.push_back(std::atoi(item.c_str()));
    } else if (i + 1 < argc && flag == "--pairs") {
      // atoi gives 0 for text that is not a number, and the range check below rejects 0.
      o.pairs = std::atoi(argv[++i]);
    } else if (i + 1 < argc && flag == "--window") {
      o.window = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: framechat-bench-fanout [--sizes 10,100,500] [--pairs 100] "
                   "[--window 8] [--no-ngircd]\n";
      return 2;
    }
  }
  for (int n : o.sizes) {
    if (n < 1 || n > 5000) {
      std::cerr << "sizes must lie in 1..5000\n";
      return 2;
    }
  }
  if (o.pairs < 1 || o.pairs > 2000 || o.window < 1 || o.window > 64) {
    std::cerr << "pairs must lie in 1..2000 and window in 1..64\n";
    return 2;
  }
  try {
    return framechat::bench::Run(o);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-fanout: " << e.what() << "\n";
    return 1;
  }
}
