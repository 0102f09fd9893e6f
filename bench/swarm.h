#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "transport/frame_parser.h"

// Many client connections driven by a few event loops (epoll, non-blocking sockets), for
// benchmarks that keep hundreds of messages in flight. It speaks two protocols: framechat's
// transfer frames, and just enough IRC (NICK, USER, JOIN, PRIVMSG, PING) to use ngircd as a
// yardstick. Incoming traffic becomes events handed to one handler on the loop's thread.
struct ssl_st;
struct ssl_ctx_st;

namespace framechat::bench {

enum class Proto { kFramechat, kIrc };

struct Event {
  enum Type {
    kChat,       // framechat: a chat frame; IRC: PRIVMSG
    kHeartbeat,  // framechat: xintiaos.txt; IRC: PONG
    kNameList,   // framechat: namelist.txt (count = its lines, body = its bytes)
    kLoginOk,
    kLoginNo,
    kRegisterOk,
    kRegisterNo,
    kWelcome,   // IRC 001
    kNames,     // IRC 353 (count = the nicks on the line)
    kNamesEnd,  // IRC 366
    kJoin,      // IRC JOIN (from = who)
    kQuit,      // IRC QUIT or PART (from = who)
    kClosed,    // the server closed the connection
    kOther,
  };
  Type type = kOther;
  std::string_view from;  // a chat's sender, or who joined or quit
  std::string_view text;  // a chat's message (framechat: line 2)
  std::string_view body;  // a name list's bytes
  int count = 0;
};

class Conn;
using Handler = std::function<void(Conn&, const Event&)>;

class Conn {
 public:
  Conn(Proto proto, int fd, int epfd, int index, std::string name, std::string peer, int role);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Proto proto() const { return proto_; }
  int index() const { return index_; }
  int role() const { return role_; }
  const std::string& name() const { return name_; }
  const std::string& peer() const { return peer_; }
  int fd() const { return fd_; }

  // Queues bytes and writes what the socket takes now; the loop writes the rest. Any thread.
  void Send(std::string_view bytes);
  // Protocol requests. "to" is a name, or kEveryone for everyone (IRC: the channel).
  void Chat(std::string_view to, std::string_view text);
  void Heartbeat(std::string_view token);
  // framechat: zhuce with this name; IRC: NICK and USER.
  void Register(std::string_view password);
  void Login(std::string_view name, std::string_view password);
  void JoinChannel();  // IRC only
  // The bytes Chat would send, to batch many into one Send.
  std::string ChatBytes(std::string_view to, std::string_view text) const;

  // Counters the loop keeps; Swarm::WaitUntil wakes when any of them changes.
  std::atomic<int> heartbeats{0}, registerOk{0}, registerNo{0}, loginOk{0}, loginNo{0}, welcomes{0},
      namesEnds{0};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> bytesIn{0};

  // Scratch for the scenario's handler, touched only on this connection's loop thread (and
  // by the scenario before its loop sees traffic or after it is quiet).
  std::atomic<int> inFlight{0};
  int count = 0;
  bool flag = false;
  std::vector<double> samples[2];

 private:
  friend class Swarm;
  friend class EventLoop;

  uint32_t InterestLocked() const;
  void FlushLocked();
  // Reads into buffer, through TLS when the connection has it: > 0 bytes, 0 the end, < 0
  // nothing now (errno EAGAIN) or a failure. Loop thread only.
  ssize_t ReadSome(char* buffer, std::size_t size);
  // Loop thread only.
  void Feed(std::string_view data, const std::function<void(Conn&, Event&)>& dispatch);
  void FeedFramechat(std::string_view data, const std::function<void(Conn&, Event&)>& dispatch);
  void FeedIrc(std::string_view data, const std::function<void(Conn&, Event&)>& dispatch);

  const Proto proto_;
  const int fd_;
  const int epfd_;
  const int index_;
  const std::string name_;
  const std::string peer_;
  const int role_;

  std::mutex mutex_;  // guards what follows up to the loop-only state
  std::string out_;
  std::size_t outOffset_ = 0;
  bool wantWrite_ = false;
  bool reading_ = true;  // in the epoll set for input
  bool registered_ = true;
  ssl_st* ssl_ = nullptr;  // the TLS session, null on a plain connection; used under mutex_

  // Loop thread only.
  FrameParser parser_;
  std::string body_;
  std::string lineBuffer_;
  int64_t readRate_ = -1;  // bytes a second; -1 reads all, 0 none
  double tokens_ = 0;
  int64_t refillNs_ = 0;
  bool broken_ = false;  // the server sent something that is no frame
  bool gone_ = false;    // out of the epoll set
};

inline constexpr std::string_view kEveryone = "所有人";
inline constexpr std::string_view kChannel = "#bench";

// What a new connection is: its name (account or nick), the name of its partner, a role for
// the handler, and a receive buffer size to set before connecting (0: the system's).
struct ClientPlan {
  std::string name;
  std::string peer;
  int role = 0;
  int receiveBuffer = 0;
};

class EventLoop;

class Swarm {
 public:
  Swarm(Proto proto, int loops, Handler handler);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  Proto proto() const { return proto_; }

  // Clients added from now on speak TLS (no certificate check: the server is the benchmark's
  // own, on the loopback). The handshake is part of Add.
  void UseTls();

  // Connects one client (a blocking connect, up to 10 s) and hands it to a loop. Throws on
  // failure. Any thread.
  Conn* Add(uint16_t port, const ClientPlan& plan);
  // Connects plans.size() clients from `threads` threads; each runs prepare on its client
  // before taking the next (e.g. a heartbeat and its reply, so that the server has accepted it
  // before the next connect). Returns them in the order of plans; throws the first failure.
  std::vector<Conn*> AddMany(uint16_t port, const std::vector<ClientPlan>& plans, int threads,
                             const std::function<void(Conn&)>& prepare,
                             std::chrono::seconds timeout);

  // Reads at most bytesPerSecond from the connection (0: stops reading, -1: all). Any thread.
  void SetReadRate(Conn* conn, int64_t bytesPerSecond);

  // Waits until done() holds, re-checking at every counter change and every 20 ms.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline);
  // Waits until the counter of c reaches at least n (or c closes); false at the deadline.
  bool WaitCounter(Conn& c, std::atomic<int> Conn::*counter, int n, Clock::time_point deadline);

  // Stops the loops and closes every connection.
  void Close();

 private:
  friend class EventLoop;
  void Dispatch(Conn& c, Event& e);
  void Notify();

  const Proto proto_;
  const Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::mutex connsMutex_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<int> next_{0};
  std::mutex waitMutex_;
  std::condition_variable changed_;
};

// The message of a benchmark chat: "<seq> <sent ns> " and padding to size bytes.
std::string StampedText(int64_t seq, int64_t sentNs, std::size_t size);
// What a client of proto sends to register (IRC: NICK and USER) and for a heartbeat (IRC: PING).
std::string RegisterBytes(Proto proto, std::string_view name, std::string_view password);
std::string HeartbeatBytes(Proto proto, std::string_view token);
// The sequence number and send stamp of a stamped text; false when it is none.
bool ParseStamp(std::string_view text, int64_t& seq, int64_t& sentNs);

}  // namespace framechat::bench
