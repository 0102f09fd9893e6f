// framechat and ngircd side by side, from one run, through their wire protocols only.
//
//   framechat-bench-compare [--only fanout,pairs,bad,storm,idle,burst,guess,tlsfanout,tlspairs,handshakes] [--no-ngircd]
//                           [--server-cpus LIST] [--client-cpus LIST] [--loops K] ...
//
// Whatever server binary the build made is measured: the benchmark starts it as a child on a
// free loopback port, in a fresh folder, and speaks transfer frames to it. Both servers run
// bound to the same cores (as `taskset -c LIST` would), the load generator on the others.
// The clients are non-blocking sockets on a few event loops, so that throughput keeps many
// messages in flight instead of waiting for each reply. Every phase is bounded in time.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/swarm.h"
#include "transport/frame_header.h"

namespace framechat::bench {
namespace {

constexpr auto kSetupTimeout = std::chrono::seconds(180);
constexpr auto kReplyTimeout = std::chrono::seconds(30);
constexpr int kSetupThreads = 8;

struct Options {
  std::set<std::string> only = {"fanout", "pairs", "bad", "storm", "idle", "burst", "guess",
                                "tlsfanout", "tlspairs", "handshakes"};
  int handshakeSeconds = 10;
  bool ngircd = true;
  std::vector<int> serverCpus;
  std::vector<int> clientCpus;
  int serverThreads = 0;  // framechat's network threads; 0: the server's own default
  int loops = 0;  // 0: one per client core, at most 8
  std::vector<int> sizes = {10, 100, 500};
  std::vector<int> pairs = {10, 100};
  int window = 256;
  int messageBytes = 64;
  int seconds = 5;
  int badSeconds = 20;
  int storm = 2000;
  int stormSeconds = 120;
  int idle = 10000;
  std::vector<int> bursts = {1000, 10000};
  int burstSeconds = 60;
  int guessSeconds = 10;
  int guessConnections = 32;
};

const std::vector<std::string> kScenarios = {"fanout", "pairs", "bad",       "storm",
                                             "idle",   "burst", "guess",     "tlsfanout",
                                             "tlspairs", "handshakes"};

// Where the TLS scenarios' certificate is: one self-signed for 127.0.0.1, both servers use it.
struct TlsFiles {
  std::filesystem::path cert, key;
};

// The server under test, started for one scenario and stopped at its end.
class Target {
 public:
  virtual ~Target() = default;
  virtual Proto proto() const = 0;
  virtual std::string label() const = 0;
  virtual uint16_t port() const = 0;
  virtual pid_t pid() const = 0;
  virtual ChildProcess::StopResult Stop(std::chrono::seconds grace) = 0;
  // How long each chat held the server's StateLock, once it has stopped; framechat only.
  virtual std::optional<LockStats> LockStatsAfterStop() const { return std::nullopt; }
};

// Descriptors asked for the benchmark and the servers: room for 50,000 idle connections.
constexpr rlim_t kIdleFileLimit = 120000;

class FramechatTarget : public Target {
 public:
  FramechatTarget(const std::vector<int>& cpus, bool lockStats, int threads,
                  const TlsFiles* tls = nullptr)
      : folder_("framechat-compare") {
    port_ = FreeLoopbackPort();
    BenchServerOptions options;
    options.folder = folder_.path();
    options.port = port_;
    options.fileLimit = kIdleFileLimit;  // the hard limit when that is lower
    options.cpus = cpus;
    options.threads = static_cast<unsigned>(threads);
    // As for ngircd (MaxPenaltyTime = 0, MaxConnectionsIP = 0): the senders flood on purpose,
    // and every client comes from loopback.
    options.floodRate = 0;
    options.maxPerAddress = 0;
    if (lockStats) options.lockStats = folder_.path() / "lock-stats.txt";
    lockStats_ = options.lockStats;
    if (tls) {
      tlsPort_ = options.tlsPort = FreeLoopbackPort();
      options.tlsCert = tls->cert;
      options.tlsKey = tls->key;
    }
    server_ = StartBenchServer(options);
  }
  Proto proto() const override { return Proto::kFramechat; }
  std::string label() const override { return "framechat"; }
  uint16_t port() const override { return tlsPort_ ? tlsPort_ : port_; }
  pid_t pid() const override { return server_.pid(); }
  ChildProcess::StopResult Stop(std::chrono::seconds grace) override {
    return server_.Stop(grace);
  }
  std::optional<LockStats> LockStatsAfterStop() const override {
    // The server writes the file as it stops; before that there is none to trust.
    if (lockStats_.empty() || server_.pid() > 0) return std::nullopt;
    return ReadLockStats(lockStats_);
  }

 private:
  TempFolder folder_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;  // when set, clients use it
  std::filesystem::path lockStats_;
  ChildProcess server_;
};

class NgircdTarget : public Target {
 public:
  NgircdTarget(const std::filesystem::path& executable, const std::vector<int>& cpus,
               const TlsFiles* tls = nullptr)
      : folder_("framechat-compare-ngircd") {
    port_ = FreeLoopbackPort();
    if (tls) tlsPort_ = FreeLoopbackPort();
    server_ = StartNgircd(executable, folder_.path(), port_, cpus, tlsPort_,
                          tls ? tls->cert : std::filesystem::path(),
                          tls ? tls->key : std::filesystem::path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Proto proto() const override { return Proto::kIrc; }
  std::string label() const override { return "ngircd"; }
  uint16_t port() const override { return tlsPort_ ? tlsPort_ : port_; }
  pid_t pid() const override { return server_.pid(); }
  ChildProcess::StopResult Stop(std::chrono::seconds grace) override {
    return server_.Stop(grace);
  }

 private:
  TempFolder folder_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  ChildProcess server_;
};

struct Context {
  Options options;
  std::filesystem::path ngircd;  // empty: framechat alone
  int loops = 4;
  const TlsFiles* tls = nullptr;  // set: the servers serve TLS and the clients use it
  std::string Title(const std::string& title) const { return tls ? "TLS: " + title : title; }

  std::vector<Proto> protos() const {
    std::vector<Proto> p = {Proto::kFramechat};
    if (!ngircd.empty()) p.push_back(Proto::kIrc);
    return p;
  }
  // lockStats: framechat records how long each chat holds StateLock (a little extra work per
  // chat, so only where the figure is shown).
  std::unique_ptr<Target> Start(Proto proto, bool lockStats = false) const {
    if (proto == Proto::kIrc) {
      return std::make_unique<NgircdTarget>(ngircd, options.serverCpus, tls);
    }
    return std::make_unique<FramechatTarget>(options.serverCpus, lockStats, options.serverThreads,
                                             tls);
  }
};

// A figure for both servers, and the table that shows them.
class Comparison {
 public:
  explicit Comparison(std::string title)
      : table_(std::move(title), {"figure", "framechat", "ngircd", "framechat/ngircd", "goal"}) {}
  void Row(const std::string& figure, double framechat, double ngircd, int decimals,
           const std::string& unit, const std::string& goal = "") {
    auto text = [&](double v) {
      return std::isnan(v) ? std::string("-") : Fixed(v, decimals) + unit;
    };
    const bool ratio = !std::isnan(framechat) && !std::isnan(ngircd) && ngircd > 0;
    table_.Row({figure, text(framechat), text(ngircd), ratio ? Fixed(framechat / ngircd, 2) : "",
                goal});
  }
  void Text(const std::string& figure, const std::string& framechat, const std::string& ngircd,
            const std::string& goal = "") {
    table_.Row({figure, framechat, ngircd, "", goal});
  }
  void Note(const std::string& text) { table_.Note(text); }
  void Print() const { table_.Print(); }

 private:
  Table table_;
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

std::string Who(Proto p) { return p == Proto::kIrc ? "ngircd" : "framechat"; }

// The StateLock cell: "p50 / p99 us, count chats", or "-" when there is no figure.
std::string LockText(const std::optional<LockStats>& stats) {
  if (!stats || stats->count == 0) return "-";
  return Fixed(stats->p50Ns / 1e3, 2) + " / " + Fixed(stats->p99Ns / 1e3, 2) + " us, " +
         std::to_string(stats->count) + " chats";
}

void LockRow(Comparison& table, const std::string& prefix,
             const std::optional<LockStats>& framechat) {
  table.Text(prefix + "StateLock held per chat p50 / p99", LockText(framechat), "-");
}

// Registers (framechat: zhuce; IRC: NICK and USER) and, for IRC, joins the channel when asked.
std::function<void(Conn&)> Registrar(Swarm& swarm, bool channel) {
  return [&swarm, channel](Conn& c) {
    const auto deadline = Clock::now() + kReplyTimeout;
    c.Register("pw-" + c.name());
    if (c.proto() == Proto::kIrc) {
      if (!swarm.WaitCounter(c, &Conn::welcomes, 1, deadline)) {
        throw std::runtime_error("no welcome");
      }
      if (channel) {
        c.JoinChannel();
        if (!swarm.WaitCounter(c, &Conn::namesEnds, 1, deadline)) {
          throw std::runtime_error("no end of the channel's names");
        }
      }
      return;
    }
    if (!swarm.WaitUntil([&] { return c.registerOk + c.registerNo > 0 || c.closed; }, deadline) ||
        c.registerOk == 0) {
      throw std::runtime_error("registration refused or unanswered");
    }
  };
}

// Confirms that the server has taken the connection: a heartbeat and its reply.
std::function<void(Conn&)> Confirmer(Swarm& swarm) {
  return [&swarm](Conn& c) {
    const int before = c.heartbeats;
    c.Heartbeat("hello");
    if (!swarm.WaitCounter(c, &Conn::heartbeats, before + 1, Clock::now() + kReplyTimeout)) {
      throw std::runtime_error("no heartbeat reply");
    }
  };
}

// A heartbeat on every connection, and every reply: what the server had to send them before
// has gone out.
bool Barrier(Swarm& swarm, const std::vector<Conn*>& conns) {
  std::vector<int> want;
  for (Conn* c : conns) {
    want.push_back(c->heartbeats + 1);
    c->Heartbeat("barrier");
  }
  return swarm.WaitUntil(
      [&] {
        for (std::size_t i = 0; i < conns.size(); ++i) {
          if (conns[i]->heartbeats < want[i]) return false;
        }
        return true;
      },
      Clock::now() + kReplyTimeout);
}

Summary Merge(const std::vector<Conn*>& conns, int which) {
  std::vector<double> all;
  for (Conn* c : conns) all.insert(all.end(), c->samples[which].begin(), c->samples[which].end());
  return Summarize(all);
}

void SpinSleep() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// Fan-out.

struct FanoutFigures {
  std::string error;
  Summary latency;  // ms, one chat in flight
  double deliveriesPerSecond = kNone;
  double cpuMicrosPerDelivery = kNone;
  long deliveries = 0;
  std::optional<LockStats> lock;  // framechat, over both phases
};

FanoutFigures RunFanout(const Context& ctx, Proto proto, int n) {
  FanoutFigures f;
  const Options& o = ctx.options;
  const int latencyMessages = 200;
  const int maxMessages = latencyMessages + std::max(20000, 16000000 / n);
  std::unique_ptr<std::atomic<int>[]> counts(new std::atomic<int>[maxMessages]);
  std::unique_ptr<std::atomic<int64_t>[]> doneNs(new std::atomic<int64_t>[maxMessages]);
  for (int i = 0; i < maxMessages; ++i) counts[i] = 0, doneNs[i] = 0;
  std::atomic<int64_t> completed{0}, deliveries{0}, lastNs{0};

  enum { kReceiver, kSender };
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type != Event::kChat || c.role() != kReceiver || e.from == c.name()) return;
    int64_t seq, sent;
    if (!ParseStamp(e.text, seq, sent) || seq < 0 || seq >= maxMessages) return;
    ++deliveries;
    if (++counts[seq] == n) {
      const int64_t now = NowNanos();
      doneNs[seq] = now;
      int64_t last = lastNs;
      while (now > last && !lastNs.compare_exchange_weak(last, now)) {
      }
      ++completed;
    }
  });
  if (ctx.tls) swarm.UseTls();
  auto target = ctx.Start(proto, true);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < n; ++i) plans.push_back({"r" + std::to_string(i), "", kReceiver});
  plans.push_back({"s", "", kSender});
  try {
    auto conns = swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, true),
                               kSetupTimeout);
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    Conn& sender = *conns.back();

    // One chat at a time: latency without queueing.
    std::vector<int64_t> sentNs(latencyMessages);
    const auto latencyEnd = Clock::now() + std::chrono::seconds(30);
    int k = 0;
    for (; k < latencyMessages && Clock::now() < latencyEnd; ++k) {
      sentNs[k] = NowNanos();
      sender.Chat(kEveryone, StampedText(k, sentNs[k], o.messageBytes));
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (completed < k + 1 && Clock::now() < deadline) SpinSleep();
      if (completed < k + 1) throw std::runtime_error("chat did not reach every receiver");
    }
    std::vector<double> latency;
    for (int i = 0; i < k; ++i) latency.push_back((doneNs[i] - sentNs[i]) / 1e6);
    f.latency = Summarize(latency);

    // A window of chats in flight: throughput.
    const int64_t deliveriesBefore = deliveries;
    const double cpuBefore = ReadCpuSeconds(target->pid());
    const int64_t start = NowNanos();
    const auto sendEnd = Clock::now() + std::chrono::seconds(o.seconds);
    int64_t sent = k;
    while (Clock::now() < sendEnd && sent < maxMessages) {
      const int64_t room = o.window - (sent - completed);
      if (room <= 0) {
        SpinSleep();
        continue;
      }
      // One write per chat, as a client that types them would; ngircd handles a few lines of
      // a client per pass of its loop, and a pass starts when a socket has news.
      const int64_t now = NowNanos();
      for (int64_t i = 0; i < room && sent < maxMessages; ++i, ++sent) {
        sender.Chat(kEveryone, StampedText(sent, now, o.messageBytes));
      }
    }
    const auto drainEnd = Clock::now() + std::chrono::seconds(15);
    while (completed < sent && Clock::now() < drainEnd) SpinSleep();
    const double cpuAfter = ReadCpuSeconds(target->pid());
    const int64_t got = deliveries - deliveriesBefore;
    f.deliveries = got;
    if (lastNs > start) f.deliveriesPerSecond = got / ((lastNs - start) / 1e9);
    if (got > 0) f.cpuMicrosPerDelivery = (cpuAfter - cpuBefore) * 1e6 / got;
    if (completed < sent) {
      f.error = std::to_string(sent - completed) + " chats did not reach every receiver";
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  f.lock = target->LockStatsAfterStop();
  return f;
}

void Fanout(const Context& ctx) {
  Comparison table(ctx.Title("Chat to everyone: one sender, N receivers (framechat: recipient "
                             "所有人; ngircd: PRIVMSG to a channel)"));
  for (int n : ctx.options.sizes) {
    std::map<Proto, FanoutFigures> r;
    for (Proto p : ctx.protos()) {
      std::cout << "fan-out N=" << n << ", " << Who(p) << "..." << std::endl;
      r[p] = RunFanout(ctx, p, n);
      if (!r[p].error.empty()) table.Note("N=" + std::to_string(n) + " " + Who(p) + ": " + r[p].error);
    }
    auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
    const std::string N = "N=" + std::to_string(n) + " ";
    table.Row(N + "deliveries/s, " + std::to_string(ctx.options.window) + " in flight",
              get(Proto::kFramechat, [](auto& x) { return x.deliveriesPerSecond; }),
              get(Proto::kIrc, [](auto& x) { return x.deliveriesPerSecond; }), 0, "",
              ">= 1.0x ngircd (aim 2x)");
    table.Row(N + "latency p50, 1 in flight",
              get(Proto::kFramechat, [](auto& x) { return x.latency.count ? x.latency.p50 : kNone; }),
              get(Proto::kIrc, [](auto& x) { return x.latency.count ? x.latency.p50 : kNone; }), 3,
              " ms");
    table.Row(N + "latency p99, 1 in flight",
              get(Proto::kFramechat, [](auto& x) { return x.latency.count ? x.latency.p99 : kNone; }),
              get(Proto::kIrc, [](auto& x) { return x.latency.count ? x.latency.p99 : kNone; }), 3,
              " ms", "<= ngircd");
    table.Row(N + "server CPU per delivery",
              get(Proto::kFramechat, [](auto& x) { return x.cpuMicrosPerDelivery; }),
              get(Proto::kIrc, [](auto& x) { return x.cpuMicrosPerDelivery; }), 2, " us");
    LockRow(table, N, r[Proto::kFramechat].lock);
  }
  table.Note("Latency: from the send to the delivery to the last of the N receivers.");
  table.Note("StateLock: how long the server held it for each chat, over both phases.");
  table.Note("Deliveries count receivers only: framechat's copy back to the sender is read and "
             "not counted.");
  table.Note("Messages of " + std::to_string(ctx.options.messageBytes) + " bytes; throughput for " +
             std::to_string(ctx.options.seconds) + " s of sending, then the window drains.");
  table.Print();
}

// One-to-one ping-pong.

struct PairsFigures {
  std::string error;
  Summary unloaded;  // round trip, ms, one in flight per pair
  Summary loaded;    // round trip, ms, the window in flight
  double messagesPerSecond = kNone;
  double cpuMicrosPerMessage = kNone;
  int64_t messages = 0;
  int window = 0;
  std::optional<LockStats> lock;  // framechat, over both phases
};

PairsFigures RunPairs(const Context& ctx, Proto proto, int pairs) {
  PairsFigures f;
  const Options& o = ctx.options;
  f.window = std::max(1, (o.window + pairs - 1) / pairs);
  std::atomic<int> phase{0};
  std::atomic<bool> running{false};
  std::atomic<int64_t> roundTrips[2] = {0, 0};
  std::atomic<int64_t> lastNs{0};
  enum { kPinger, kPonger };
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type != Event::kChat || e.from == c.name()) return;  // framechat's echoes
    if (c.role() == kPonger) {
      c.Chat(c.peer(), e.text);
      return;
    }
    int64_t seq, sent;
    if (!ParseStamp(e.text, seq, sent)) return;
    const int64_t now = NowNanos();
    const int p = static_cast<int>(seq);  // the phase it was sent in
    c.samples[p].push_back((now - sent) / 1e6);
    ++roundTrips[p];
    lastNs = now;
    if (running && phase == p) {
      c.Chat(c.peer(), StampedText(p, now, o.messageBytes));
    } else {
      --c.inFlight;
    }
  });
  if (ctx.tls) swarm.UseTls();
  auto target = ctx.Start(proto, true);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < pairs; ++i) {
    plans.push_back({"a" + std::to_string(i), "b" + std::to_string(i), kPinger});
    plans.push_back({"b" + std::to_string(i), "a" + std::to_string(i), kPonger});
  }
  try {
    auto conns = swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, false),
                               kSetupTimeout);
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    std::vector<Conn*> pingers;
    for (Conn* c : conns) {
      if (c->role() == kPinger) pingers.push_back(c);
    }
    auto runPhase = [&](int p, int window, int seconds) {
      phase = p;
      running = true;
      const int64_t start = NowNanos();
      for (Conn* c : pingers) {
        c->inFlight = window;
        for (int w = 0; w < window; ++w) c->Chat(c->peer(), StampedText(p, start, o.messageBytes));
      }
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      running = false;
      const auto drainEnd = Clock::now() + std::chrono::seconds(15);
      auto drained = [&] {
        for (Conn* c : pingers) {
          if (c->inFlight > 0) return false;
        }
        return true;
      };
      while (!drained() && Clock::now() < drainEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!drained()) f.error = "round trips did not all come back";
      return start;
    };
    runPhase(0, 1, 2);
    f.unloaded = Merge(pingers, 0);
    const double cpuBefore = ReadCpuSeconds(target->pid());
    const int64_t start = runPhase(1, f.window, o.seconds);
    const double cpuAfter = ReadCpuSeconds(target->pid());
    f.loaded = Merge(pingers, 1);
    f.messages = 2 * roundTrips[1];
    if (lastNs > start) f.messagesPerSecond = f.messages / ((lastNs - start) / 1e9);
    if (f.messages > 0) f.cpuMicrosPerMessage = (cpuAfter - cpuBefore) * 1e6 / f.messages;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  f.lock = target->LockStatsAfterStop();
  return f;
}

void Pairs(const Context& ctx) {
  Comparison table(ctx.Title("One-to-one ping-pong: A sends to B, B sends it back (framechat: "
                             "chat to a name; ngircd: PRIVMSG to a nick)"));
  for (int pairs : ctx.options.pairs) {
    std::map<Proto, PairsFigures> r;
    for (Proto p : ctx.protos()) {
      std::cout << "one-to-one " << pairs << " pairs, " << Who(p) << "..." << std::endl;
      r[p] = RunPairs(ctx, p, pairs);
      if (!r[p].error.empty()) {
        table.Note(std::to_string(pairs) + " pairs " + Who(p) + ": " + r[p].error);
      }
    }
    auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
    auto ms = [](const Summary& s, double Summary::*v) { return s.count ? s.*v : kNone; };
    const std::string P = std::to_string(pairs) + " pairs ";
    const int window = r[Proto::kFramechat].window;
    table.Row(P + "msgs/s, " + std::to_string(window * pairs) + " in flight",
              get(Proto::kFramechat, [](auto& x) { return x.messagesPerSecond; }),
              get(Proto::kIrc, [](auto& x) { return x.messagesPerSecond; }), 0, "",
              ">= 1.0x ngircd");
    table.Row(P + "round trip p50, " + std::to_string(window * pairs) + " in flight",
              get(Proto::kFramechat, [&](auto& x) { return ms(x.loaded, &Summary::p50); }),
              get(Proto::kIrc, [&](auto& x) { return ms(x.loaded, &Summary::p50); }), 3, " ms",
              "<= 2x ngircd");
    table.Row(P + "round trip p99, " + std::to_string(window * pairs) + " in flight",
              get(Proto::kFramechat, [&](auto& x) { return ms(x.loaded, &Summary::p99); }),
              get(Proto::kIrc, [&](auto& x) { return ms(x.loaded, &Summary::p99); }), 3, " ms");
    table.Row(P + "round trip p50, 1 in flight per pair",
              get(Proto::kFramechat, [&](auto& x) { return ms(x.unloaded, &Summary::p50); }),
              get(Proto::kIrc, [&](auto& x) { return ms(x.unloaded, &Summary::p50); }), 3, " ms",
              "<= 2x ngircd");
    table.Row(P + "server CPU per one-to-one message",
              get(Proto::kFramechat, [](auto& x) { return x.cpuMicrosPerMessage; }),
              get(Proto::kIrc, [](auto& x) { return x.cpuMicrosPerMessage; }), 2, " us");
    LockRow(table, P, r[Proto::kFramechat].lock);
  }
  table.Note("A round trip is two one-to-one messages; msgs/s counts both. framechat's echo of "
             "each chat to its sender is read and not counted.");
  table.Note("Server CPU: utime + stime of the server's process from /proc/<pid>/stat over the "
             "loaded phase, divided by the messages delivered (10 ms ticks).");
  table.Note("StateLock: how long the server held it for each chat, over both phases.");
  table.Print();
}

// A slow or stuck reader beside a busy talker.

struct BadFigures {
  std::string error;
  double received = kNone;      // share of the talker's chats the listeners got
  Summary heartbeat;            // ms
  Summary relay;                // ms, talker to listener
  double goneSeconds = kNone;   // until the bad client was reported gone
  int64_t badBytes = 0;         // what the bad client read
  int64_t sent = 0;
};

BadFigures RunBad(const Context& ctx, Proto proto, bool stuck) {
  BadFigures f;
  const Options& o = ctx.options;
  // framechat: 200 chats/s of ~2 KB. IRC lines are at most 512 bytes: 1000/s of 400 bytes,
  // the same bandwidth.
  const int rate = proto == Proto::kIrc ? 1000 : 200;
  const int size = proto == Proto::kIrc ? 400 : 2000;
  const int listeners = 10;
  const std::string badName = "bad";
  std::atomic<bool> counting{true};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> heartbeatSentNs{0};
  std::atomic<bool> heartbeatOut{false};
  std::atomic<int64_t> goneNs{0};
  enum { kTalker, kListener, kBeat, kBad };
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kChat && c.role() == kListener && e.from == "talker") {
      int64_t seq, sent;
      if (counting && ParseStamp(e.text, seq, sent)) {
        ++received;
        c.samples[0].push_back((NowNanos() - sent) / 1e6);
      }
    } else if (e.type == Event::kHeartbeat && c.role() == kBeat && heartbeatOut) {
      c.samples[0].push_back((NowNanos() - heartbeatSentNs) / 1e6);
      heartbeatOut = false;
    } else if (c.role() == kBeat && goneNs == 0) {
      // framechat pushes a name list after a disconnect; IRC tells the channel who quit.
      bool gone = false;
      if (e.type == Event::kNameList) {
        const std::string line = "\n" + badName + "|";
        gone = ("\n" + std::string(e.body.substr(std::min<std::size_t>(3, e.body.size()))))
                   .find(line) == std::string::npos;
      } else if (e.type == Event::kQuit) {
        gone = e.from == badName;
      }
      if (gone) goneNs = NowNanos();
    }
  });
  auto target = ctx.Start(proto);
  std::vector<ClientPlan> plans = {{"talker", "", kTalker}};
  for (int i = 0; i < listeners; ++i) plans.push_back({"l" + std::to_string(i), "", kListener});
  plans.push_back({"beat", "", kBeat});
  // A small receive buffer, so that the server sees the bad reader within seconds instead
  // of after the loopback's megabytes of buffer.
  plans.push_back({badName, "", kBad, 8192});
  try {
    auto conns = swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, true),
                               kSetupTimeout);
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    Conn& talker = *conns[0];
    Conn& beat = *conns[listeners + 1];
    Conn& bad = *conns.back();
    const int64_t badBefore = bad.bytesIn;
    swarm.SetReadRate(&bad, stuck ? 0 : 2048);
    const auto start = Clock::now();
    const int64_t startNs = NowNanos();
    const auto end = start + std::chrono::seconds(o.badSeconds);
    auto lastBeat = Clock::now() - std::chrono::seconds(1);
    auto lastNames = Clock::now();
    int64_t sent = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto due = static_cast<int64_t>(SecondsBetween(start, now) * rate) + 1;
      if (sent < due) {
        std::string batch;
        for (; sent < due; ++sent) {
          batch += talker.ChatBytes(kEveryone, StampedText(sent, NowNanos(), size));
        }
        talker.Send(batch);
      }
      if (proto == Proto::kFramechat && now - lastNames >= std::chrono::milliseconds(250)) {
        // Asks who is online: the answer shows the bad client gone even when the server pushes
        // no list at its disconnect.
        lastNames = now;
        beat.Send(BuildHeaderLine(
            {.fileName = "name.txt", .from = "client", .to = "server", .kind = "name"}, 0));
      }
      if (!heartbeatOut && now - lastBeat >= std::chrono::milliseconds(10)) {
        lastBeat = now;
        heartbeatSentNs = NowNanos();
        heartbeatOut = true;
        beat.Heartbeat("beat");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what is on its way may arrive
    counting = false;
    f.sent = sent;
    f.received = double(received) / double(sent * listeners);
    std::vector<double> beats = beat.samples[0];
    if (heartbeatOut) beats.push_back((NowNanos() - heartbeatSentNs) / 1e6);  // never answered
    f.heartbeat = Summarize(beats);
    std::vector<Conn*> ls(conns.begin() + 1, conns.begin() + 1 + listeners);
    f.relay = Merge(ls, 0);
    if (goneNs != 0) f.goneSeconds = (goneNs - startNs) / 1e9;
    f.badBytes = bad.bytesIn - badBefore;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  return f;
}

void Bad(const Context& ctx) {
  Comparison table("A slow or a stuck reader beside a talker, 10 listeners and a heartbeat "
                   "every 10 ms");
  for (bool stuck : {false, true}) {
    std::map<Proto, BadFigures> r;
    for (Proto p : ctx.protos()) {
      std::cout << (stuck ? "stuck" : "slow") << " reader, " << Who(p) << "..." << std::endl;
      r[p] = RunBad(ctx, p, stuck);
      if (!r[p].error.empty()) table.Note(Who(p) + ": " + r[p].error);
    }
    auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
    const std::string M = stuck ? "stuck: " : "slow: ";
    table.Row(M + "listeners received",
              get(Proto::kFramechat, [](auto& x) { return x.received * 100; }),
              get(Proto::kIrc, [](auto& x) { return x.received * 100; }), 1, " %", ">= 99 %");
    table.Row(M + "heartbeat p99",
              get(Proto::kFramechat, [](auto& x) { return x.heartbeat.count ? x.heartbeat.p99 : kNone; }),
              get(Proto::kIrc, [](auto& x) { return x.heartbeat.count ? x.heartbeat.p99 : kNone; }),
              2, " ms", "< 20 ms");
    table.Row(M + "heartbeat max",
              get(Proto::kFramechat, [](auto& x) { return x.heartbeat.count ? x.heartbeat.max : kNone; }),
              get(Proto::kIrc, [](auto& x) { return x.heartbeat.count ? x.heartbeat.max : kNone; }),
              2, " ms", "< 100 ms");
    table.Row(M + "talker to listener p99",
              get(Proto::kFramechat, [](auto& x) { return x.relay.count ? x.relay.p99 : kNone; }),
              get(Proto::kIrc, [](auto& x) { return x.relay.count ? x.relay.p99 : kNone; }), 2,
              " ms");
    auto gone = [&](Proto p) {
      if (!r.count(p)) return std::string("-");
      return std::isnan(r[p].goneSeconds) ? std::string("not closed")
                                          : Fixed(r[p].goneSeconds, 2) + " s";
    };
    table.Text(M + "bad client closed after", gone(Proto::kFramechat), gone(Proto::kIrc),
               stuck ? "<= 15 s" : "not closed");
  }
  table.Note("framechat: 200 chats/s to everyone of ~2 KB; ngircd: 1000 lines/s of 400 bytes "
             "(its line limit is 512), the same bandwidth; " +
             std::to_string(ctx.options.badSeconds) + " s each.");
  table.Note("The slow client reads 2 KB/s, the stuck one nothing; both set an 8 KiB receive "
             "buffer. Closed: the first name list (framechat: asked every 250 ms) that leaves it out, "
             "or its QUIT (IRC), counted from the start.");
  table.Print();
}

// Login storm.

struct StormFigures {
  std::string error;
  double seconds = kNone;  // until every client holds the final list
  int full = 0;            // clients holding it at the end
  long hwmKiB = -1;
  double receivedMiB = 0;
};

StormFigures RunStorm(const Context& ctx, Proto proto) {
  StormFigures f;
  const int n = ctx.options.storm;
  std::atomic<int> full{0}, logins{0}, refused{0};
  std::atomic<int64_t> lastListNs{0};  // the last name list (IRC: JOIN or names) to arrive
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kNameList || e.type == Event::kJoin || e.type == Event::kNamesEnd) {
      lastListNs = NowNanos();
    }
    // c.count: names in its latest list (IRC: members seen); c.flag: the list is complete.
    auto update = [&](int count) {
      const bool was = c.count == n;
      c.count = count;
      if (was != (count == n)) full += count == n ? 1 : -1;
    };
    switch (e.type) {
      case Event::kRegisterOk: c.Login(c.name(), "pw-" + c.name()); break;
      case Event::kRegisterNo:
      case Event::kLoginNo: ++refused; break;
      case Event::kLoginOk: ++logins; break;
      case Event::kNameList: update(e.count); break;
      case Event::kWelcome:
        ++logins;
        c.JoinChannel();
        break;
      case Event::kNames:
        if (!c.flag) c.samples[0].push_back(e.count);
        break;
      case Event::kNamesEnd: {
        c.flag = true;
        int members = 0;
        for (double v : c.samples[0]) members += static_cast<int>(v);
        update(members);
        break;
      }
      case Event::kJoin:
        if (c.flag) update(c.count + 1);
        break;
      case Event::kQuit:
        if (c.flag) update(c.count - 1);
        break;
      default: break;
    }
  });
  auto target = ctx.Start(proto);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < n; ++i) plans.push_back({"u" + std::to_string(i), "", 0});
  try {
    // IRC has no request before registration to confirm with; a plain connect will do.
    auto conns = swarm.AddMany(target->port(), plans, kSetupThreads,
                               proto == Proto::kFramechat ? Confirmer(swarm) : nullptr,
                               kSetupTimeout);
    const auto start = Clock::now();
    const int64_t startNs = NowNanos();
    for (Conn* c : conns) c->Register("pw-" + c->name());
    // A registration binds too, so lists name everyone before the last login: the final list
    // is the last one, once every login is answered and no list has come for a second.
    const bool done = swarm.WaitUntil(
        [&] {
          return full == n && logins == n && NowNanos() - lastListNs >= 1000000000;
        },
        start + std::chrono::seconds(ctx.options.stormSeconds));
    if (done) f.seconds = (lastListNs - startNs) / 1e9;
    if (!done) {
      f.error = "not done in " + std::to_string(ctx.options.stormSeconds) + " s: " +
                std::to_string(logins.load()) + " logged in, " + std::to_string(full.load()) +
                " hold the full list";
    }
    if (refused > 0) f.error += " " + std::to_string(refused.load()) + " refused";
    f.full = full;
    f.hwmKiB = ReadProcMemory(target->pid()).hwmKiB;
    uint64_t bytes = 0;
    for (Conn* c : conns) bytes += c->bytesIn;
    f.receivedMiB = bytes / 1048576.0;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  return f;
}

void Storm(const Context& ctx) {
  const int n = ctx.options.storm;
  Comparison table("Login storm: " + std::to_string(n) +
                   " clients connected, then each registers and logs in at once");
  std::map<Proto, StormFigures> r;
  for (Proto p : ctx.protos()) {
    std::cout << "login storm, " << Who(p) << "..." << std::endl;
    r[p] = RunStorm(ctx, p);
    if (!r[p].error.empty()) table.Note(Who(p) + ": " + r[p].error);
  }
  auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
  table.Row("until every client holds the final name list",
            get(Proto::kFramechat, [](auto& x) { return x.seconds; }),
            get(Proto::kIrc, [](auto& x) { return x.seconds; }), 2, " s");
  table.Row("clients holding it at the end", get(Proto::kFramechat, [](auto& x) { return double(x.full); }),
            get(Proto::kIrc, [](auto& x) { return double(x.full); }), 0, "", std::to_string(n));
  table.Row("server peak memory (VmHWM)",
            get(Proto::kFramechat, [](auto& x) { return x.hwmKiB / 1024.0; }),
            get(Proto::kIrc, [](auto& x) { return x.hwmKiB / 1024.0; }), 1, " MiB");
  table.Row("bytes the clients received",
            get(Proto::kFramechat, [](auto& x) { return x.receivedMiB; }),
            get(Proto::kIrc, [](auto& x) { return x.receivedMiB; }), 1, " MiB");
  table.Note("framechat: zhuce, then denglu on its zhuceok; done at the last name list to "
             "arrive, once every login is answered, every client's latest list has " +
             std::to_string(n) + " lines and none came for 1 s.");
  table.Note("ngircd: NICK and USER, then JOIN on its welcome; done when every client has seen "
             "all " + std::to_string(n) + " members (names reply, then JOINs).");
  table.Print();
}

// Idle connections.

struct IdleFigures {
  std::string error;
  int connected = 0;
  double perConnectionKiB = kNone;
  long threads = -1;
  double wakesPerSecond = kNone;  // the busiest server thread's, all connected and quiet
  Summary heartbeat;              // ms, one client's heartbeats with all connected
  ChildProcess::StopResult stop;
};

// Context switches so far of each thread of a process, by thread id.
std::map<long, long> ThreadSwitches(pid_t pid) {
  std::map<long, long> switches;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "status");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    switches[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = total;
  }
  return switches;
}

IdleFigures RunIdle(const Context& ctx, Proto proto) {
  IdleFigures f;
  const int n = ctx.options.idle;
  std::atomic<int64_t> beatSentNs{0};
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kHeartbeat && c.role() == 1 && beatSentNs != 0) {
      c.samples[0].push_back((NowNanos() - beatSentNs) / 1e6);
      beatSentNs = 0;
    }
  });
  auto target = ctx.Start(proto);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < n; ++i) plans.push_back({"i" + std::to_string(i), "", i == 0 ? 1 : 0});
  try {
    const ProcMemory before = ReadProcMemory(target->pid());
    auto conns = swarm.AddMany(
        target->port(), plans, kSetupThreads,
        proto == Proto::kFramechat ? Confirmer(swarm) : Registrar(swarm, false), kSetupTimeout);
    f.connected = static_cast<int>(conns.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcMemory after = ReadProcMemory(target->pid());
    f.perConnectionKiB = double(after.rssKiB - before.rssKiB) / n;
    f.threads = after.threads;
    // Quiet with everyone connected: how often does any server thread wake?
    constexpr int kQuietSeconds = 5;
    const auto first = ThreadSwitches(target->pid());
    std::this_thread::sleep_for(std::chrono::seconds(kQuietSeconds));
    const auto second = ThreadSwitches(target->pid());
    long most = 0;
    for (const auto& [tid, count] : second) {
      auto it = first.find(tid);
      most = std::max(most, count - (it == first.end() ? 0 : it->second));
    }
    f.wakesPerSecond = double(most) / kQuietSeconds;
    // Then one client's heartbeats, one at a time, every 10 ms.
    Conn& beat = *conns.front();
    for (int i = 0; i < 200; ++i) {
      beatSentNs = NowNanos();
      beat.Heartbeat("beat");
      swarm.WaitUntil([&] { return beatSentNs == 0; }, Clock::now() + std::chrono::seconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.heartbeat = Summarize(beat.samples[0]);
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  f.stop = target->Stop(std::chrono::seconds(30));  // with every client still connected
  swarm.Close();
  return f;
}

void Idle(const Context& ctx) {
  const int n = ctx.options.idle;
  Comparison table(std::to_string(n) + " idle connections");
  std::map<Proto, IdleFigures> r;
  for (Proto p : ctx.protos()) {
    std::cout << n << " idle connections, " << Who(p) << "..." << std::endl;
    r[p] = RunIdle(ctx, p);
    if (!r[p].error.empty()) table.Note(Who(p) + ": " + r[p].error);
  }
  auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
  table.Row("connected", get(Proto::kFramechat, [](auto& x) { return double(x.connected); }),
            get(Proto::kIrc, [](auto& x) { return double(x.connected); }), 0, "",
            std::to_string(n));
  table.Row("memory per connection (VmRSS delta / N)",
            get(Proto::kFramechat, [](auto& x) { return x.perConnectionKiB; }),
            get(Proto::kIrc, [](auto& x) { return x.perConnectionKiB; }), 2, " KiB", "<= 4 KiB");
  table.Row("server threads", get(Proto::kFramechat, [](auto& x) { return double(x.threads); }),
            get(Proto::kIrc, [](auto& x) { return double(x.threads); }), 0, "");
  table.Row("wakes per second of the busiest thread, all quiet",
            get(Proto::kFramechat, [](auto& x) { return x.wakesPerSecond; }),
            get(Proto::kIrc, [](auto& x) { return x.wakesPerSecond; }), 1, "", "<= 1");
  table.Row("heartbeat p50, all connected",
            get(Proto::kFramechat, [](auto& x) { return x.heartbeat.p50; }),
            get(Proto::kIrc, [](auto& x) { return x.heartbeat.p50; }), 2, " ms");
  table.Row("heartbeat p99, all connected",
            get(Proto::kFramechat, [](auto& x) { return x.heartbeat.p99; }),
            get(Proto::kIrc, [](auto& x) { return x.heartbeat.p99; }), 2, " ms", "< 20 ms");
  table.Row("stop: SIGTERM to exit, all connected",
            get(Proto::kFramechat, [](auto& x) { return x.stop.seconds; }),
            get(Proto::kIrc, [](auto& x) { return x.stop.seconds; }), 2, " s", "< 3 s");
  for (Proto p : ctx.protos()) {
    if (!r[p].stop.exited) table.Note(Who(p) + " did not stop within 30 s and was killed.");
  }
  table.Note("framechat: connected and one heartbeat answered; ngircd: registered (NICK, USER). "
             "8 connects at a time, each confirmed before the next. Heartbeats: 200 from one of "
             "them, one at a time, 10 ms apart (ngircd: PING). Past 20,000 clients the next come "
             "from 127.0.0.2, 127.0.0.3, ...");
  table.Print();
}

// Connect bursts, from worker processes.

// A copy of this executable that connects `count` times as fast as it can once told to go,
// reports, confirms every connection and holds them until its input closes.
class BurstWorker {
 public:
  BurstWorker(Proto proto, uint16_t port, int count, int id, int seconds) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> args = {"/proc/self/exe", "--burst-worker",
                                     proto == Proto::kIrc ? "irc" : "framechat",
                                     std::to_string(port), std::to_string(count),
                                     std::to_string(id), std::to_string(seconds)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toWorker_ = in[1];
    fromWorker_ = out[0];
  }
  ~BurstWorker() {
    Release();
    if (fromWorker_ >= 0) ::close(fromWorker_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Go() { (void)!::write(toWorker_, "g", 1); }
  // The next line it reports, or nothing at the deadline.
  std::optional<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromWorker_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t r = ::read(fromWorker_, chunk, sizeof chunk);
      if (r <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(r));
    }
  }
  // Lets it close its connections and exit.
  void Release() {
    if (toWorker_ >= 0) ::close(toWorker_);
    toWorker_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int toWorker_ = -1;
  int fromWorker_ = -1;
  std::string buffer_;
};

int BurstWorkerMain(Proto proto, uint16_t port, int count, int id, int seconds) {
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit(count + 64);
  char go;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<int> fds;
  int delayed = 0, failed = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      break;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto t = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      ++failed;
      continue;
    }
    if (MillisBetween(t, Clock::now()) >= 900) ++delayed;  // a SYN was retried
    fds.push_back(fd);
  }
  const double elapsedMs = MillisBetween(start, Clock::now());
  std::cout << "connected " << fds.size() << " " << delayed << " " << failed << " " << elapsedMs
            << std::endl;

  // Confirm: a heartbeat's reply, or IRC's welcome.
  const std::string marker = proto == Proto::kIrc ? " 001 " : "xintiaos.txt";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    std::string hello;
    if (proto == Proto::kIrc) {
      const std::string nick = "w" + std::to_string(id) + "x" + std::to_string(i);
      hello = "NICK " + nick + "\r\nUSER " + nick + " 0 * :" + nick + "\r\n";
    } else {
      const std::string body = "\xEF\xBB\xBF" "hello\r\n";
      hello = "xintiao.txt|" + std::to_string(body.size()) + "|client|server|xintiao\r\n" + body;
    }
    (void)!::send(fds[i], hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  std::vector<std::string> seen(fds.size());
  std::vector<bool> ok(fds.size(), false);
  std::size_t confirmed = 0;
  const auto confirmEnd = Clock::now() + std::chrono::seconds(60);
  std::vector<pollfd> polls;
  while (confirmed < fds.size() && Clock::now() < confirmEnd) {
    polls.clear();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!ok[i]) polls.push_back({fds[i], POLLIN, 0});
    }
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (const pollfd& p : polls) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto i = static_cast<std::size_t>(
          std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
      char chunk[4096];
      ssize_t r = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (r <= 0) {
        ok[i] = true;  // closed: counted as not confirmed
        continue;
      }
      seen[i].append(chunk, static_cast<std::size_t>(r));
      if (seen[i].find(marker) != std::string::npos) {
        ok[i] = true;
        ++confirmed;
        seen[i].clear();
        seen[i].shrink_to_fit();
      } else if (seen[i].size() > 8192) {
        seen[i].erase(0, seen[i].size() - 64);
      }
    }
  }
  std::cout << "confirmed " << confirmed << std::endl;
  // Hold the connections until the benchmark is done with them, draining what comes.
  const auto holdEnd = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < holdEnd) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) break;  // closed
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

struct BurstFigures {
  std::string error;
  int connected = 0;
  int delayed = 0;
  int failed = 0;
  int confirmed = 0;
  double connectsPerSecond = kNone;
  ChildProcess::StopResult stop;
};

BurstFigures RunBurst(const Context& ctx, Proto proto, int total) {
  BurstFigures f;
  constexpr int kWorkers = 8;
  auto target = ctx.Start(proto);
  try {
    std::vector<std::unique_ptr<BurstWorker>> workers;
    for (int w = 0; w < kWorkers; ++w) {
      const int count = total / kWorkers + (w < total % kWorkers ? 1 : 0);
      workers.push_back(std::make_unique<BurstWorker>(proto, target->port(), count, w,
                                                      ctx.options.burstSeconds));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all at their start line
    for (auto& w : workers) w->Go();
    double slowestMs = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(ctx.options.burstSeconds + 15);
    for (auto& w : workers) {
      auto line = w->ReadLine(deadline);
      if (!line) throw std::runtime_error("a worker did not report its connects");
      std::istringstream in(*line);
      std::string word;
      int c = 0, d = 0, x = 0;
      double ms = 0;
      in >> word >> c >> d >> x >> ms;
      f.connected += c;
      f.delayed += d;
      f.failed += x;
      slowestMs = std::max(slowestMs, ms);
    }
    if (slowestMs > 0) f.connectsPerSecond = f.connected / (slowestMs / 1000);
    const auto confirmDeadline = Clock::now() + std::chrono::seconds(75);
    for (auto& w : workers) {
      auto line = w->ReadLine(confirmDeadline);
      if (!line) throw std::runtime_error("a worker did not report its confirmations");
      f.confirmed += std::atoi(line->c_str() + std::strlen("confirmed "));
    }
    // Stopped while the workers still hold every connection.
    f.stop = target->Stop(std::chrono::seconds(30));
    for (auto& w : workers) w->Release();
  } catch (const std::exception& e) {
    f.error = e.what();
    f.stop = target->Stop(std::chrono::seconds(30));
  }
  return f;
}

void Burst(const Context& ctx) {
  Comparison table("Connect bursts from 8 processes, as fast as they go");
  for (int total : ctx.options.bursts) {
    std::map<Proto, BurstFigures> r;
    for (Proto p : ctx.protos()) {
      std::cout << "connect burst " << total << ", " << Who(p) << "..." << std::endl;
      r[p] = RunBurst(ctx, p, total);
      if (!r[p].error.empty()) table.Note(std::to_string(total) + " " + Who(p) + ": " + r[p].error);
      if (!r[p].stop.exited) table.Note(Who(p) + " did not stop within 30 s and was killed.");
    }
    auto get = [&](Proto p, auto field) { return r.count(p) ? field(r[p]) : kNone; };
    const std::string B = std::to_string(total) + ": ";
    table.Row(B + "connects/s", get(Proto::kFramechat, [](auto& x) { return x.connectsPerSecond; }),
              get(Proto::kIrc, [](auto& x) { return x.connectsPerSecond; }), 0, "");
    table.Row(B + "connected", get(Proto::kFramechat, [](auto& x) { return double(x.connected); }),
              get(Proto::kIrc, [](auto& x) { return double(x.connected); }), 0, "",
              std::to_string(total));
    table.Row(B + "delayed by a SYN retry (>= 900 ms)",
              get(Proto::kFramechat,
                  [](auto& x) { return x.connected ? 100.0 * x.delayed / x.connected : kNone; }),
              get(Proto::kIrc,
                  [](auto& x) { return x.connected ? 100.0 * x.delayed / x.connected : kNone; }),
              1, " %", "0 %");
    table.Row(B + "confirmed (heartbeat / welcome)",
              get(Proto::kFramechat, [](auto& x) { return double(x.confirmed); }),
              get(Proto::kIrc, [](auto& x) { return double(x.confirmed); }), 0, "");
    table.Row(B + "stop: SIGTERM to exit, all held",
              get(Proto::kFramechat, [](auto& x) { return x.stop.seconds; }),
              get(Proto::kIrc, [](auto& x) { return x.stop.seconds; }), 2, " s",
              total >= 10000 ? "< 3 s" : "");
  }
  table.Note("Each process connects its share back to back (blocking connect, 10 s limit) within " +
             std::to_string(ctx.options.burstSeconds) + " s; connects/s = connected / the slowest "
             "process's time.");
  table.Print();
}

// Login guesses.

struct GuessFigures {
  std::string error;
  double perSecond = kNone;
  double lastHalfPerSecond = kNone;
  int64_t guesses = 0;
};

// Wrong passwords for one account from `connections` connections, `window` in flight on each.
GuessFigures RunGuesses(const Context& ctx, int connections, int window) {
  GuessFigures f;
  std::atomic<bool> running{false};
  std::atomic<int64_t> failures{0}, successes{0};
  std::atomic<int64_t> halfMark{-1};
  std::atomic<int64_t> guessNumber{0};
  Swarm swarm(Proto::kFramechat, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kLoginNo) {
      ++failures;
      if (running) {
        c.Login("victim", "guess-" + std::to_string(++guessNumber));
      } else {
        --c.inFlight;
      }
    } else if (e.type == Event::kLoginOk) {
      ++successes;
    }
  });
  auto target = ctx.Start(Proto::kFramechat);
  try {
    Conn* owner = swarm.Add(target->port(), {"victim", "", 0});
    Registrar(swarm, false)(*owner);
    std::vector<ClientPlan> plans;
    for (int i = 0; i < connections; ++i) plans.push_back({"g" + std::to_string(i), "", 0});
    auto conns = swarm.AddMany(target->port(), plans, kSetupThreads, Confirmer(swarm),
                               kSetupTimeout);
    running = true;
    const auto start = Clock::now();
    for (Conn* c : conns) {
      c->inFlight = window;
      for (int w = 0; w < window; ++w) c->Login("victim", "guess-" + std::to_string(++guessNumber));
    }
    const auto seconds = std::chrono::seconds(ctx.options.guessSeconds);
    std::this_thread::sleep_until(start + seconds / 2);
    halfMark = failures.load();
    std::this_thread::sleep_until(start + seconds);
    running = false;
    const int64_t total = failures;
    f.guesses = total;
    f.perSecond = total / SecondsBetween(start, Clock::now());
    f.lastHalfPerSecond = (total - halfMark) / (ctx.options.guessSeconds / 2.0);
    if (successes > 0) f.error = "a guess logged in";
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  return f;
}

// The reply time of one failed login on a fresh server: a wrong password, and a name that
// does not exist; a server that hides which names exist answers both alike.
std::pair<double, double> RunLoginTiming(const Context& ctx) {
  Swarm swarm(Proto::kFramechat, 1, nullptr);
  auto target = ctx.Start(Proto::kFramechat);
  Conn* owner = swarm.Add(target->port(), {"victim", "", 0});
  Registrar(swarm, false)(*owner);
  auto timed = [&](const std::string& name) {
    Conn* c = swarm.Add(target->port(), {"t" + name, "", 0});
    Confirmer(swarm)(*c);
    const auto start = Clock::now();
    c->Login(name, "not-the-password");
    if (!swarm.WaitUntil([&] { return c->loginNo + c->loginOk > 0; },
                         Clock::now() + kReplyTimeout)) {
      return kNone;
    }
    return MillisBetween(start, Clock::now());
  };
  const double wrong = timed("victim");
  const double unknown = timed("nobody-here");
  swarm.Close();
  target->Stop(std::chrono::seconds(30));
  return {wrong, unknown};
}

void Guess(const Context& ctx) {
  Table table("Login guesses against one account, framechat only (IRC has no accounts here)",
              {"figure", "framechat", "goal"});
  std::cout << "login guesses..." << std::endl;
  const GuessFigures one = RunGuesses(ctx, 1, 4);
  const GuessFigures many = RunGuesses(ctx, ctx.options.guessConnections, 4);
  const auto [wrong, unknown] = RunLoginTiming(ctx);
  auto value = [](double v, int d) { return std::isnan(v) ? std::string("-") : Fixed(v, d); };
  table.Row("one connection: guesses/s", value(one.perSecond, 1), "slowed down");
  table.Row("one connection: guesses/s, second half", value(one.lastHalfPerSecond, 1),
            "a few a second at most");
  const std::string M = std::to_string(ctx.options.guessConnections) + " connections, one address: ";
  table.Row(M + "guesses/s", value(many.perSecond, 1), "slowed down");
  table.Row(M + "guesses/s, second half", value(many.lastHalfPerSecond, 1), "");
  table.Row("first wrong password: reply time", value(wrong, 2) + " ms", "the same as below");
  table.Row("first unknown name: reply time", value(unknown, 2) + " ms", "the same as above");
  if (!one.error.empty()) table.Note("one connection: " + one.error);
  if (!many.error.empty()) table.Note("many connections: " + many.error);
  table.Note("4 guesses in flight on each connection for " +
             std::to_string(ctx.options.guessSeconds) + " s, a fresh server for each line; all "
             "connections come from 127.0.0.1.");
  table.Print();
}

// Command line.

std::vector<int> IntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

// TLS handshakes: clients that connect, finish a handshake and close, back to back.

struct HandshakeFigures {
  double perSecond = kNone;
  double cpuMicrosEach = kNone;  // the server's
  std::string error;
};

HandshakeFigures RunHandshakes(const Context& ctx, Proto proto, int threads) {
  HandshakeFigures f;
  auto target = ctx.Start(proto);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  const uint16_t port = target->port();
  std::vector<std::thread> workers;
  const double cpuBefore = ReadCpuSeconds(target->pid());
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                        SSL_connect(ssl) == 1;
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fd);
        ++(ok ? done : failed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(ctx.options.handshakeSeconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double seconds = SecondsBetween(start, Clock::now());
  const double cpuAfter = ReadCpuSeconds(target->pid());
  SSL_CTX_free(client);
  target->Stop(std::chrono::seconds(30));
  if (failed > 0) f.error = std::to_string(failed.load()) + " handshakes failed";
  f.perSecond = done / seconds;
  if (done > 0) f.cpuMicrosEach = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(done);
  return f;
}

void Handshakes(const Context& ctx) {
  Comparison table("TLS handshakes: clients connect, finish a handshake (EC P-256 "
                   "certificate) and close, back to back");
  const int threads = static_cast<int>(std::max<std::size_t>(1, ctx.options.clientCpus.size()));
  std::map<Proto, HandshakeFigures> r;
  for (Proto p : ctx.protos()) {
    std::cout << "handshakes, " << Who(p) << "..." << std::endl;
    r[p] = RunHandshakes(ctx, p, threads);
    if (!r[p].error.empty()) table.Note(Who(p) + ": " + r[p].error);
  }
  auto get = [&](Proto p, double HandshakeFigures::*v) { return r.count(p) ? r[p].*v : kNone; };
  table.Row("handshakes/s, " + std::to_string(threads) + " clients at once",
            get(Proto::kFramechat, &HandshakeFigures::perSecond),
            get(Proto::kIrc, &HandshakeFigures::perSecond), 0, "");
  table.Row("server CPU per handshake", get(Proto::kFramechat, &HandshakeFigures::cpuMicrosEach),
            get(Proto::kIrc, &HandshakeFigures::cpuMicrosEach), 0, " us");
  table.Note(std::to_string(ctx.options.handshakeSeconds) +
             " s of handshakes. ngircd uses one core; framechat may use all of its set, so its "
             "figure is bounded by the load generator's cores as much as by the server.");
  table.Print();
}

int Usage() {
  std::cerr
      << "usage: framechat-bench-compare [--only fanout,pairs,bad,storm,idle,burst,guess,\n"
         "         tlsfanout,tlspairs,handshakes]\n"
         "         [--no-ngircd] [--server-cpus LIST] [--client-cpus LIST] [--loops K]\n"
         "         [--server-threads N]\n"
         "         [--sizes 10,100,500] [--pairs 10,100] [--window 256] [--bytes 64]\n"
         "         [--seconds 5] [--bad-seconds 20] [--storm 2000] [--storm-seconds 120]\n"
         "         [--idle 10000] [--bursts 1000,10000] [--burst-seconds 60]\n"
         "         [--guess-seconds 10] [--guess-connections 32]\n";
  return 2;
}

int Run(Options o) {
  ::signal(SIGPIPE, SIG_IGN);
  // 50,000 connections need more descriptors than the usual limits: as root the hard limit is
  // raised too, otherwise the hard one is taken.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t files = RaiseFileLimit(std::max<rlim_t>(limit.rlim_max, kIdleFileLimit));
  const std::vector<int> allowed = AllowedCpus();
  if (o.serverCpus.empty() || o.clientCpus.empty()) {
    // Servers on the first half of the cores, the load generator on the rest.
    const std::size_t half = std::max<std::size_t>(1, allowed.size() / 2);
    if (o.serverCpus.empty()) o.serverCpus.assign(allowed.begin(), allowed.begin() + half);
    if (o.clientCpus.empty()) {
      o.clientCpus.assign(allowed.begin() + (allowed.size() > 1 ? half : 0), allowed.end());
    }
  }
  PinToCpus(o.clientCpus);
  Context ctx;
  ctx.options = o;
  ctx.loops = o.loops > 0 ? o.loops : std::clamp<int>(static_cast<int>(o.clientCpus.size()), 1, 8);
  if (o.ngircd) {
    ctx.ngircd = FindExecutable("ngircd");
    if (ctx.ngircd.empty()) {
      std::cout << "ngircd not found (Debian: apt-get install ngircd); framechat alone.\n";
    }
  }
  std::cout << "cores " << allowed.size() << "; servers bound to " << CpuListText(o.serverCpus)
            << ", load generator to " << CpuListText(o.clientCpus) << " (" << ctx.loops
            << " event loops); RLIMIT_NOFILE " << files << "; ngircd "
            << (ctx.ngircd.empty() ? "-" : ctx.ngircd.string()) << std::endl;
  TempFolder certificate("framechat-compare-tls");
  const TlsFiles tlsFiles{certificate.path() / "cert.pem", certificate.path() / "key.pem"};
  MakeBenchCertificate(certificate.path());
  // The TLS scenarios: the same runs, the servers' TLS ports, the clients over TLS.
  static Context tlsContext;
  tlsContext = ctx;
  tlsContext.tls = &tlsFiles;
  const std::vector<std::pair<std::string, void (*)(const Context&)>> scenarios = {
      {"fanout", Fanout}, {"pairs", Pairs}, {"bad", Bad},     {"storm", Storm},
      {"idle", Idle},     {"burst", Burst}, {"guess", Guess},
      {"tlsfanout", [](const Context&) { Fanout(tlsContext); }},
      {"tlspairs", [](const Context&) { Pairs(tlsContext); }},
      {"handshakes", [](const Context&) { Handshakes(tlsContext); }}};
  for (const auto& [name, run] : scenarios) {
    if (!o.only.count(name)) continue;
    const auto start = Clock::now();
    try {
      run(ctx);
    } catch (const std::exception& e) {
      std::cout << name << ": " << e.what() << std::endl;
    }
    std::cout << "(" << name << ": " << Fixed(SecondsBetween(start, Clock::now()), 0) << " s)"
              << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  using framechat::bench::Options;
  using framechat::bench::Proto;
  if (argc == 7 && std::strcmp(argv[1], "--burst-worker") == 0) {
    return framechat::bench::BurstWorkerMain(
        std::strcmp(argv[2], "irc") == 0 ? Proto::kIrc : Proto::kFramechat,
        static_cast<uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]), std::atoi(argv[5]),
        std::atoi(argv[6]));
  }
  Options o;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--no-ngircd") {
        o.ngircd = false;
        continue;
      }
      if (i + 1 >= argc) return framechat::bench::Usage();
      const std::string value = argv[++i];
      auto number = [&](int low, int high) {
        const int v = std::atoi(value.c_str());
        if (v < low || v > high) throw std::invalid_argument(flag + " must lie in " +
                                                             std::to_string(low) + ".." +
                                                             std::to_string(high));
        return v;
      };
      auto numbers = [&](int low, int high) {
        auto list = framechat::bench::IntList(value);
        for (int v : list) {
          if (v < low || v > high) throw std::invalid_argument(flag + " values must lie in " +
                                                               std::to_string(low) + ".." +
                                                               std::to_string(high));
        }
        if (list.empty()) throw std::invalid_argument(flag + " needs values");
        return list;
      };
      if (flag == "--only") {
        o.only.clear();
        std::stringstream in(value);
        std::string item;
        while (std::getline(in, item, ',')) {
          const auto& known = framechat::bench::kScenarios;
          if (std::find(known.begin(), known.end(), item) == known.end()) {
            throw std::invalid_argument("unknown scenario " + item);
          }
          o.only.insert(item);
        }
      } else if (flag == "--server-cpus") {
        o.serverCpus = framechat::bench::ParseCpuList(value);
      } else if (flag == "--server-threads") {
        o.serverThreads = number(1, 1024);
      } else if (flag == "--client-cpus") {
        o.clientCpus = framechat::bench::ParseCpuList(value);
      } else if (flag == "--loops") {
        o.loops = number(1, 64);
      } else if (flag == "--sizes") {
        o.sizes = numbers(1, 5000);
      } else if (flag == "--pairs") {
        o.pairs = numbers(1, 2000);
      } else if (flag == "--window") {
        o.window = number(1, 65536);
      } else if (flag == "--bytes") {
        o.messageBytes = number(48, 4096);
      } else if (flag == "--seconds") {
        o.seconds = number(1, 120);
      } else if (flag == "--bad-seconds") {
        o.badSeconds = number(2, 300);
      } else if (flag == "--storm") {
        o.storm = number(1, 10000);
      } else if (flag == "--storm-seconds") {
        o.stormSeconds = number(1, 600);
      } else if (flag == "--idle") {
        o.idle = number(1, 100000);
      } else if (flag == "--bursts") {
        o.bursts = numbers(8, 20000);
      } else if (flag == "--burst-seconds") {
        o.burstSeconds = number(1, 300);
      } else if (flag == "--guess-seconds") {
        o.guessSeconds = number(2, 120);
      } else if (flag == "--guess-connections") {
        o.guessConnections = number(1, 1000);
      } else {
        return framechat::bench::Usage();
      }
    }
    return framechat::bench::Run(o);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-compare: " << e.what() << "\n";
    return 1;
  }
}
