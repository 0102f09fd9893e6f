// The scenarios that run framechat and ngircd side by side, through their wire protocols only.
// The clients are non-blocking sockets on a few event loops, so that throughput keeps many
// messages in flight instead of waiting for each reply. Every phase is bounded in time.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <limits>
#include <map>
#include <thread>

#include "base/fd.h"
#include "bench/bench_support.h"
#include "bench/compare.h"
#include "bench/swarm.h"
#include "transport/frame_header.h"

namespace framechat::bench {
namespace {

// Bounds the set-up of a whole swarm, while kReplyTimeout bounds a single wait for replies.
constexpr auto kSetupTimeout = std::chrono::seconds(180);
constexpr auto kReplyTimeout = std::chrono::seconds(30);
constexpr int kSetupThreads = 8;

// The server under test: framechat or ngircd, each in a fresh folder of its own. lockStats:
// framechat records how long each chat holds StateLock (a little extra work per chat, so only
// where the figure is shown).
class Target {
 public:
  // Which server runs is remembered only by whether framechat_ holds a value; pid() and Stop()
  // branch on that. framechat's ports are read back from FreshServer, while ngircd's are chosen
  // here and written into its configuration.
  Target(const Context& ctx, Proto proto, bool lockStats) {
    if (proto == Proto::kFramechat) {
      framechat_.emplace("framechat-compare", Server(ctx, lockStats));
      port_ = framechat_->port();
      tlsPort_ = framechat_->options().tlsPort;
      return;
    }
    folder_.emplace("framechat-compare-ngircd");
    port_ = FreeLoopbackPort();
    if (ctx.tls) tlsPort_ = FreeLoopbackPort();
    ngircd_ = StartNgircd(ctx.ngircd, folder_->path(), port_, ctx.options.serverCpus, tlsPort_,
                          ctx.tls ? ctx.certificate.cert : std::filesystem::path(),
                          ctx.tls ? ctx.certificate.key : std::filesystem::path());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The TLS port wins when there is one, so a scenario connects the same way with and without TLS.
  uint16_t port() const { return tlsPort_ ? tlsPort_ : port_; }
  pid_t pid() const { return framechat_ ? framechat_->pid() : ngircd_.pid(); }
  ChildProcess::Stopped Stop(std::chrono::seconds grace) {
    return framechat_ ? framechat_->Stop(grace) : ngircd_.Stop(grace);
  }
  // How long each chat held the server's StateLock, once it has stopped; framechat only.
  std::optional<LockStats> LockStatsAfterStop() const {
    // The server writes the file as it stops; before that there is none to trust.
    if (!framechat_ || framechat_->options().lockStats.empty() || framechat_->pid() > 0) {
      return std::nullopt;
    }
    // FreshServer has already turned the relative name into a path inside its folder.
    return ReadLockStats(framechat_->options().lockStats);
  }

 private:
  // Puts framechat under the same conditions as ngircd: the same cores and, where ngircd's limits
  // are switched off, no limits here either.
  static BenchServerOptions Server(const Context& ctx, bool lockStats) {
    BenchServerOptions options;
    options.fileLimit = kIdleFileLimit;  // the hard limit when that is lower
    options.cpus = ctx.options.serverCpus;
    options.threads = static_cast<unsigned>(ctx.options.serverThreads);
    // As for ngircd (MaxPenaltyTime = 0, MaxConnectionsIP = 0): the senders flood on purpose,
    // and every client comes from loopback.
    options.floodRate = 0;
    options.maxPerAddress = 0;
    // A relative name on purpose: FreshServer places it in its own fresh folder, so runs do not
    // overwrite each other's figures.
    if (lockStats) options.lockStats = "lock-stats.txt";
    if (ctx.tls) {
      options.tlsPort = FreeLoopbackPort();
      options.tlsCert = ctx.certificate.cert;
      options.tlsKey = ctx.certificate.key;
    }
    return options;
  }

  // Either this is set, or folder_ and ngircd_ are in use. ngircd_ comes after folder_, so the
  // process object is destroyed before the folder that holds its configuration and log.
  std::optional<FreshServer> framechat_;
  std::optional<TempFolder> folder_;  // ngircd's
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  ChildProcess ngircd_;
};

// framechat always runs. Without an ngircd executable the comparison still works, and its tables
// show "-" in that column.
std::vector<Proto> Protos(const Context& ctx) {
  std::vector<Proto> p = {Proto::kFramechat};
  if (!ctx.ngircd.empty()) p.push_back(Proto::kIrc);
  return p;
}

std::unique_ptr<Target> Start(const Context& ctx, Proto proto, bool lockStats = false) {
  return std::make_unique<Target>(ctx, proto, lockStats);
}

std::string Title(const Context& ctx, const std::string& title) {
  return ctx.tls ? "TLS: " + title : title;
}

std::string Who(Proto p) { return p == Proto::kIrc ? "ngircd" : "framechat"; }

// The returned function is called for a connection during set-up and throws when the server does
// not play along. It keeps a reference to swarm, so it must not outlive it.
std::function<void(Conn&)> Registrar(Swarm& swarm, bool channel) {
  return [&swarm, channel](Conn& c) {
    const auto deadline = Clock::now() + kReplyTimeout;
    c.Register("pw-" + c.name());
    if (c.proto() == Proto::kIrc) {
      // A JOIN counts only once IRC registration is complete, so the welcome has to come first.
      if (!swarm.WaitCounter(c, &Conn::welcomes, 1, deadline)) {
        throw std::runtime_error("no welcome");
      }
      if (channel) {
        c.JoinChannel();
        // The end of the names list shows that the server has made this client a member, so later
        // channel messages will reach it.
        if (!swarm.WaitCounter(c, &Conn::namesEnds, 1, deadline)) {
          throw std::runtime_error("no end of the channel's names");
        }
      }
      return;
    }
    // Waits for a yes, a no or a closed connection, so a refusal fails at once rather than after
    // the full 30 seconds.
    if (!swarm.WaitUntil([&] { return c.registerOk + c.registerNo > 0 || c.closed; }, deadline) ||
        c.registerOk == 0) {
      throw std::runtime_error("registration refused or unanswered");
    }
  };
}

std::function<void(Conn&)> Confirmer(Swarm& swarm) {
  return [&swarm](Conn& c) {
    // Read before sending. Read afterwards, it could already include a fast reply, and the wait
    // for one more would time out.
    const int before = c.heartbeats;
    c.Heartbeat("hello");
    if (!swarm.WaitCounter(c, &Conn::heartbeats, before + 1, Clock::now() + kReplyTimeout)) {
      throw std::runtime_error("no heartbeat reply");
    }
  };
}

// NaN stands for "no figure", which zero could not, as zero may be a real result. It compares
// unequal even to itself, hence the std::isnan tests below.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A summary's figure, or none for an empty sample.
double Of(const Summary& s, double Summary::*figure) { return s.count ? s.*figure : kNone; }

// A figure for both servers, and the table that shows them.
class Comparison : public Table {
 public:
  explicit Comparison(std::string title)
      : Table(std::move(title), {"figure", "framechat", "ngircd", "framechat/ngircd", "goal"}) {}
  // The figure get (a field or a function) takes from each server's results, "-" for a server
  // not run.
  template <typename Figures, typename Get>
  void Row(const std::map<Proto, Figures>& r, const std::string& figure, Get get, int decimals,
           const std::string& unit, const std::string& goal = "") {
    // std::invoke accepts both a pointer to a field and a lambda, so one Row serves stored and
    // computed figures.
    auto of = [&](Proto p) {
      auto it = r.find(p);
      return it == r.end() ? kNone : static_cast<double>(std::invoke(get, it->second));
    };
    auto text = [&](double v) { return std::isnan(v) ? "-" : Fixed(v, decimals) + unit; };
    const double framechat = of(Proto::kFramechat), ngircd = of(Proto::kIrc);
    // A ratio needs both figures and a divisor above zero. With 300000 against 150000 the cell
    // reads "2.00"; otherwise it stays empty.
    const bool ratio = !std::isnan(framechat) && !std::isnan(ngircd) && ngircd > 0;
    Text(figure, text(framechat), text(ngircd), goal, ratio ? Fixed(framechat / ngircd, 2) : "");
  }
  // A figure of a summary in each server's results.
  template <typename Figures>
  void Row(const std::map<Proto, Figures>& r, const std::string& figure, Summary Figures::*sample,
           double Summary::*of, int decimals, const std::string& unit,
           const std::string& goal = "") {
    Row(
        r, figure, [&](const Figures& x) { return Of(x.*sample, of); }, decimals, unit, goal);
  }
  // The parameters are not in column order: goal comes before ratio here because more callers give
  // it, but the table shows the ratio first.
  void Text(const std::string& figure, const std::string& framechat, const std::string& ngircd,
            const std::string& goal = "", const std::string& ratio = "") {
    // Qualified because the Row templates of this class hide the ones in Table.
    Table::Row({figure, framechat, ngircd, ratio, goal});
  }
};

// Runs run(proto) for each server in turn; a failure becomes a note under what.
template <typename Run>
auto Each(const Context& ctx, Comparison& table, const std::string& what, Run run) {
  // The result type is whatever run returns. It must have a string named error, which is empty on
  // success.
  std::map<Proto, decltype(run(Proto::kFramechat))> r;
  for (Proto p : Protos(ctx)) {
    // std::endl flushes, so the progress line is visible while a long run is under way.
    std::cout << what << ", " << Who(p) << "..." << std::endl;
    // Each run stops its server before it returns, so the two servers do not compete for the same
    // cores.
    r[p] = run(p);
    if (!r[p].error.empty()) table.Note(what + ", " + Who(p) + ": " + r[p].error);
  }
  return r;
}

// The StateLock cell: "p50 / p99 us, count chats", or "-" when there is no figure.
std::string LockText(const std::optional<LockStats>& stats) {
  // A count of zero means no chat was timed, so its percentiles say nothing. Otherwise nanoseconds
  // become microseconds: 1500 is shown as "1.50".
  if (!stats || stats->count == 0) return "-";
  return Fixed(stats->p50Ns / 1e3, 2) + " / " + Fixed(stats->p99Ns / 1e3, 2) + " us, " +
         std::to_string(stats->count) + " chats";
}

// A heartbeat on every connection, and every reply: what the server had to send them before
// has gone out.
bool Barrier(Swarm& swarm, const std::vector<Conn*>& conns) {
  std::vector<int> want;
  for (Conn* c : conns) {
    // The target is noted before the heartbeat goes out, so a quick reply cannot be mistaken for
    // an earlier one.
    want.push_back(c->heartbeats + 1);
    c->Heartbeat("barrier");
  }
  // All connections share one deadline. A single missing reply makes the barrier fail, after the
  // full wait.
  return swarm.WaitUntil(
      [&] {
        for (std::size_t i = 0; i < conns.size(); ++i) {
          if (conns[i]->heartbeats < want[i]) return false;
        }
        return true;
      },
      Clock::now() + kReplyTimeout);
}

// Pools the samples before ranking them, since percentiles of single connections cannot be
// averaged into one of the whole. Call it when the traffic has drained, as the event handlers
// append to these vectors.
Summary Merge(const std::vector<Conn*>& conns, int which) {
  std::vector<double> all;
  for (Conn* c : conns) all.insert(all.end(), c->samples[which].begin(), c->samples[which].end());
  return Summarize(all);
}

// Closes the clients, then stops the server: how long its chats held StateLock comes at its stop.
std::optional<LockStats> CloseAndStop(Swarm& swarm, Target& target) {
  swarm.Close();
  target.Stop(std::chrono::seconds(30));
  // Must follow Stop: while the process still has a pid, LockStatsAfterStop returns nothing.
  return target.LockStatsAfterStop();
}

// Lets go of the core between two looks at a counter, but for so short a time that it hardly
// delays the next send.
void SpinSleep() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

// Fan-out.

struct FanoutFigures {
  std::string error;
  Summary latency;  // ms, one chat in flight
  // Counts single copies, so one chat to N receivers makes N deliveries.
  double deliveriesPerSecond = kNone;
  double cpuMicrosPerDelivery = kNone;
  // Only those of the throughput phase.
  long deliveries = 0;
  std::optional<LockStats> lock;  // framechat, over both phases
};

// Each chat carries its sequence number in its text. The handler counts copies per number, and the
// copy that brings the count to n completes the chat. The sending thread steers by completed
// alone: first it waits for each chat, then it keeps a window of chats in flight.
FanoutFigures RunFanout(const Context& ctx, Proto proto, int n) {
  FanoutFigures f;
  const Options& o = ctx.options;
  const int latencyMessages = 200;
  // Fixes the array sizes, and with them the most chats a run can send. With n = 100 it is 200 +
  // 160000; with n = 1000 the division gives just 16000, so the floor makes it 200 + 20000.
  const int maxMessages = latencyMessages + std::max(20000, 16000000 / n);
  std::unique_ptr<std::atomic<int>[]> counts(new std::atomic<int>[maxMessages]);
  std::unique_ptr<std::atomic<int64_t>[]> doneNs(new std::atomic<int64_t>[maxMessages]);
  for (int i = 0; i < maxMessages; ++i) counts[i] = 0, doneNs[i] = 0;
  // completed counts chats that reached everyone, deliveries counts single copies, and lastNs is
  // the time of the latest completion.
  std::atomic<int64_t> completed{0}, deliveries{0}, lastNs{0};

  enum { kReceiver, kSender };
  // Runs on the swarm's event loops, hence the atomics. The swarm is declared after the counters
  // it refers to, so it is destroyed before them.
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type != Event::kChat || c.role() != kReceiver || e.from == c.name()) return;
    int64_t seq, sent;
    // The sequence number is used as an index, so a text without a stamp or with a number outside
    // the arrays is ignored.
    if (!ParseStamp(e.text, seq, sent) || seq < 0 || seq >= maxMessages) return;
    ++deliveries;
    // The increment is atomic, so exactly one thread sees the value n and completes the chat.
    if (++counts[seq] == n) {
      const int64_t now = NowNanos();
      // Stored before completed goes up: the sender reads doneNs as soon as completed tells it
      // that the chat has arrived.
      doneNs[seq] = now;
      int64_t last = lastNs;
      // An atomic maximum. Loops may finish chats out of order, and a failed exchange reloads
      // last, so the loop ends once a time at least as late is stored.
      while (now > last && !lastNs.compare_exchange_weak(last, now)) {
      }
      ++completed;
    }
  });
  // The target hands out its TLS port when ctx.tls is set, so the swarm must speak TLS before the
  // first connect.
  if (ctx.tls) swarm.UseTls();
  auto target = Start(ctx, proto, true);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < n; ++i) plans.push_back({"r" + std::to_string(i), "", kReceiver});
  // The sender goes last because it is picked out below as conns.back().
  plans.push_back({"s", "", kSender});
  try {
    auto conns =
        swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, true), kSetupTimeout);
    // Gets the leftovers of set-up, such as join messages, out of the way before anything is
    // timed.
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    Conn& sender = *conns.back();

    // One chat at a time: latency without queueing.
    std::vector<int64_t> sentNs(latencyMessages);
    const auto latencyEnd = Clock::now() + std::chrono::seconds(30);
    int k = 0;
    // Ends after 200 chats or 30 seconds. k then holds the number really sent, and only those
    // enter the latency figures.
    for (; k < latencyMessages && Clock::now() < latencyEnd; ++k) {
      sentNs[k] = NowNanos();
      sender.Chat(kEveryone, StampedText(k, sentNs[k], o.messageBytes));
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (completed < k + 1 && Clock::now() < deadline) SpinSleep();
      // With only one chat in flight, a missing copy would hold up each later step, so the run
      // ends here with an error.
      if (completed < k + 1) throw std::runtime_error("chat did not reach every receiver");
    }
    std::vector<double> latency;
    for (int i = 0; i < k; ++i) latency.push_back((doneNs[i] - sentNs[i]) / 1e6);
    f.latency = Summarize(latency);

    // A window of chats in flight: throughput.
    const int64_t deliveriesBefore = deliveries;
    const double cpuBefore = CpuSeconds(target->pid());
    const int64_t start = NowNanos();
    const auto sendEnd = Clock::now() + std::chrono::seconds(o.seconds);
    // Numbering goes on from the latency phase, which keeps each index unique and sent comparable
    // with completed.
    int64_t sent = k;
    while (Clock::now() < sendEnd && sent < maxMessages) {
      // sent - completed is what is in flight. With a window of 64, 300 sent and 250 completed, 50
      // are out and there is room for 14.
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
    // Waits for the window to empty, so that the deliveries and the CPU time below cover the same
    // chats.
    const auto drainEnd = Clock::now() + std::chrono::seconds(15);
    while (completed < sent && Clock::now() < drainEnd) SpinSleep();
    const double cpuAfter = CpuSeconds(target->pid());
    const int64_t got = deliveries - deliveriesBefore;
    f.deliveries = got;
    // The time ends at the last completed chat, not at the end of the drain, so waiting for lost
    // chats does not lower the rate. 3,000,000 deliveries in 5 s make 600,000 a second. If nothing
    // completed in this phase, the figure stays empty.
    if (lastNs > start) f.deliveriesPerSecond = got / ((lastNs - start) / 1e9);
    // Seconds become microseconds: 6 s of CPU over 3,000,000 deliveries is 2 us each.
    if (got > 0) f.cpuMicrosPerDelivery = (cpuAfter - cpuBefore) * 1e6 / got;
    if (completed < sent) {
      f.error = std::to_string(sent - completed) + " chats did not reach every receiver";
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  // Outside the try block, so the server is stopped after a failed run as well.
  f.lock = CloseAndStop(swarm, *target);
  return f;
}

}  // namespace

// Runs each size against a fresh pair of servers and adds a group of rows per size to one table,
// which is printed only at the end, after the progress lines.
void Fanout(const Context& ctx) {
  Comparison table(Title(ctx,
                         "Chat to everyone: one sender, N receivers (framechat: recipient "
                         "所有人; ngircd: PRIVMSG to a channel)"));
  for (int n : ctx.options.sizes) {
    const std::string N = "N=" + std::to_string(n) + " ";
    auto r = Each(ctx, table, "fan-out N=" + std::to_string(n),
                  [&](Proto p) { return RunFanout(ctx, p, n); });
    table.Row(r, N + "deliveries/s, " + std::to_string(ctx.options.window) + " in flight",
              &FanoutFigures::deliveriesPerSecond, 0, "", ">= 1.0x ngircd (aim 2x)");
    table.Row(r, N + "latency p50, 1 in flight", &FanoutFigures::latency, &Summary::p50, 3, " ms");
    table.Row(r, N + "latency p99, 1 in flight", &FanoutFigures::latency, &Summary::p99, 3, " ms",
              "<= ngircd");
    table.Row(r, N + "server CPU per delivery", &FanoutFigures::cpuMicrosPerDelivery, 2, " us");
    // framechat runs for each size, so this entry exists even when its run failed; LockText then
    // shows "-" if no figure was read.
    table.Text(N + "StateLock held per chat p50 / p99", LockText(r[Proto::kFramechat].lock), "-");
  }
  table.Note("Latency: from the send to the delivery to the last of the N receivers.");
  table.Note("StateLock: how long the server held it for each chat, over both phases.");
  table.Note(
      "Deliveries count receivers only: framechat's copy back to the sender is read and "
      "not counted.");
  table.Note("Messages of " + std::to_string(ctx.options.messageBytes) + " bytes; throughput for " +
             std::to_string(ctx.options.seconds) + " s of sending, then the window drains.");
  table.Print();
}

namespace {

// One-to-one ping-pong.

struct PairsFigures {
  std::string error;
  Summary unloaded;  // round trip, ms, one in flight per pair
  Summary loaded;    // round trip, ms, the window in flight
  double messagesPerSecond = kNone;
  double cpuMicrosPerMessage = kNone;
  // Twice the round trips, since the ping and the pong are both delivered messages.
  int64_t messages = 0;
  int window = 0;
  std::optional<LockStats> lock;  // framechat, over both phases
};

// Keeps itself going once started: the ponger sends each text straight back, and the pinger
// answers each return with a new ping while the phase runs. The calling thread just starts a
// phase, sleeps and waits for the rest to come back.
PairsFigures RunPairs(const Context& ctx, Proto proto, int pairs) {
  PairsFigures f;
  const Options& o = ctx.options;
  // Splits the window over the pairs, rounded up. 64 over 10 pairs gives (64 + 9) / 10 = 7 each,
  // thus 70 in flight in all; with 100 pairs each still gets 1.
  f.window = std::max(1, (o.window + pairs - 1) / pairs);
  std::atomic<int> phase{0};
  std::atomic<bool> running{false};
  std::atomic<int64_t> roundTrips[2] = {0, 0};
  std::atomic<int64_t> lastNs{0};
  enum { kPinger, kPonger };
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type != Event::kChat || e.from == c.name()) return;  // framechat's echoes
    if (c.role() == kPonger) {
      // Sent back unchanged, so the pinger gets its own send time back and both ends of the
      // measurement use one clock.
      c.Chat(c.peer(), e.text);
      return;
    }
    int64_t seq, sent;
    if (!ParseStamp(e.text, seq, sent)) return;
    const int64_t now = NowNanos();
    // The stamp's sequence field carries the phase here. A late reply is therefore filed under the
    // phase it was sent in, not the one now running.
    const int p = static_cast<int>(seq);  // the phase it was sent in
    c.samples[p].push_back((now - sent) / 1e6);
    ++roundTrips[p];
    lastNs = now;
    // While the phase runs, a new ping replaces the one that came back and inFlight stays level.
    // After that each return lowers it, which is how runPhase sees the drain finish.
    if (running && phase == p) {
      c.Chat(c.peer(), StampedText(p, now, o.messageBytes));
    } else {
      --c.inFlight;
    }
  });
  if (ctx.tls) swarm.UseTls();
  auto target = Start(ctx, proto, true);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < pairs; ++i) {
    plans.push_back({"a" + std::to_string(i), "b" + std::to_string(i), kPinger});
    plans.push_back({"b" + std::to_string(i), "a" + std::to_string(i), kPonger});
  }
  try {
    auto conns =
        swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, false), kSetupTimeout);
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    std::vector<Conn*> pingers;
    for (Conn* c : conns) {
      if (c->role() == kPinger) pingers.push_back(c);
    }
    // Returns the start time, from which the caller works out the rate. It must not return before
    // the pings are back or the wait has run out, or two phases would mix.
    auto runPhase = [&](int p, int window, int seconds) {
      phase = p;
      running = true;
      const int64_t start = NowNanos();
      for (Conn* c : pingers) {
        // Set before the first ping goes out, since the handler may lower it as soon as replies
        // arrive.
        c->inFlight = window;
        for (int w = 0; w < window; ++w) c->Chat(c->peer(), StampedText(p, start, o.messageBytes));
      }
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      // Stops new pings only; those already on their way still return and count.
      running = false;
      const auto drainEnd = Clock::now() + std::chrono::seconds(15);
      auto drained = [&] {
        for (Conn* c : pingers) {
          if (c->inFlight > 0) return false;
        }
        return true;
      };
      while (!drained() && Clock::now() < drainEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Notes the problem but goes on, so the table still gets the figures that were measured.
      if (!drained()) f.error = "round trips did not all come back";
      return start;
    };
    // One ping per pair for two seconds gives the round trip without queueing, ahead of the loaded
    // phase.
    runPhase(0, 1, 2);
    f.unloaded = Merge(pingers, 0);
    // Read after the unloaded phase, whose CPU time must not be charged to the loaded messages.
    const double cpuBefore = CpuSeconds(target->pid());
    const int64_t start = runPhase(1, f.window, o.seconds);
    const double cpuAfter = CpuSeconds(target->pid());
    f.loaded = Merge(pingers, 1);
    f.messages = 2 * roundTrips[1];
    // The time runs from the first ping to the last reply, so idle waiting in the drain does not
    // count.
    if (lastNs > start) f.messagesPerSecond = f.messages / ((lastNs - start) / 1e9);
    if (f.messages > 0) f.cpuMicrosPerMessage = (cpuAfter - cpuBefore) * 1e6 / f.messages;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  f.lock = CloseAndStop(swarm, *target);
  return f;
}

}  // namespace

void Pairs(const Context& ctx) {
  Comparison table(Title(ctx,
                         "One-to-one ping-pong: A sends to B, B sends it back (framechat: "
                         "chat to a name; ngircd: PRIVMSG to a nick)"));
  for (int pairs : ctx.options.pairs) {
    const std::string P = std::to_string(pairs) + " pairs ";
    auto r = Each(ctx, table, "one-to-one " + std::to_string(pairs) + " pairs",
                  [&](Proto p) { return RunPairs(ctx, p, pairs); });
    const std::string W = std::to_string(r[Proto::kFramechat].window * pairs) + " in flight";
    table.Row(r, P + "msgs/s, " + W, &PairsFigures::messagesPerSecond, 0, "", ">= 1.0x ngircd");
    table.Row(r, P + "round trip p50, " + W, &PairsFigures::loaded, &Summary::p50, 3, " ms",
              "<= 2x ngircd");
    table.Row(r, P + "round trip p99, " + W, &PairsFigures::loaded, &Summary::p99, 3, " ms");
    table.Row(r, P + "round trip p50, 1 in flight per pair", &PairsFigures::unloaded, &Summary::p50,
              3, " ms", "<= 2x ngircd");
    table.Row(r, P + "server CPU per one-to-one message", &PairsFigures::cpuMicrosPerMessage, 2,
              " us");
    table.Text(P + "StateLock held per chat p50 / p99", LockText(r[Proto::kFramechat].lock), "-");
  }
  table.Note(
      "A round trip is two one-to-one messages; msgs/s counts both. framechat's echo of "
      "each chat to its sender is read and not counted.");
  table.Note(
      "Server CPU: user + system time of the server's process (its CPU clock) over the "
      "loaded phase, divided by the messages delivered.");
  table.Note("StateLock: how long the server held it for each chat, over both phases.");
  table.Print();
}

namespace {

// A slow or stuck reader beside a busy talker.

struct BadFigures {
  std::string error;
  double received = kNone;     // share of the talker's chats the listeners got
  // 1.0 means that each listener got each chat the talker sent.
  Summary heartbeat;           // ms
  Summary relay;               // ms, talker to listener
  // Stays empty when the server kept the bad client to the end, which the table shows as "not
  // closed".
  double goneSeconds = kNone;  // until the bad client was reported gone
  int64_t badBytes = 0;        // what the bad client read
  int64_t sent = 0;
};

// One client reads too little, 2048 bytes a second or nothing when stuck, while a talker floods
// the same audience. The listeners show whether delivery suffers, a separate client's heartbeats
// show whether the server stays responsive, and that same client watches for the bad one to
// disappear.
BadFigures RunBad(const Context& ctx, Proto proto, bool stuck) {
  BadFigures f;
  const Options& o = ctx.options;
  // framechat: 200 chats/s of ~2 KB. IRC lines are at most 512 bytes: 1000/s of 400 bytes,
  // the same bandwidth.
  const int rate = proto == Proto::kIrc ? 1000 : 200;
  // Both rates come to 400,000 bytes of text a second: 1000 * 400 and 200 * 2000.
  const int size = proto == Proto::kIrc ? 400 : 2000;
  const int listeners = 10;
  const std::string badName = "bad";
  std::atomic<bool> counting{true};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> heartbeatSentNs{0};
  // True while a heartbeat is unanswered. It lets the sending loop and the handler take turns with
  // heartbeatSentNs.
  std::atomic<bool> heartbeatOut{false};
  std::atomic<int64_t> goneNs{0};
  enum { kTalker, kListener, kBeat, kBad };
  // Listeners time the talker's chats; the beat client times its own heartbeats and looks for the
  // first sign that the bad client has gone.
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kChat && c.role() == kListener && e.from == "talker") {
      int64_t seq, sent;
      if (counting && ParseStamp(e.text, seq, sent)) {
        ++received;
        c.samples[0].push_back((NowNanos() - sent) / 1e6);
      }
    } else if (e.type == Event::kHeartbeat && c.role() == kBeat && heartbeatOut) {
      c.samples[0].push_back((NowNanos() - heartbeatSentNs) / 1e6);
      // Cleared only after the sample is taken, because the sending loop may overwrite the send
      // time once this is false.
      heartbeatOut = false;
    } else if (c.role() == kBeat && goneNs == 0) {
      // framechat pushes a name list after a disconnect; IRC tells the channel who quit.
      bool gone = false;
      if (e.type == Event::kNameList) {
        // The line break in front and the bar behind make this match a whole name at the start of
        // a line, so a name that merely ends in "bad" does not count.
        const std::string line = "\n" + badName + "|";
        // Skips the first three bytes of the body, or fewer if it is shorter, and puts a line
        // break before the rest so that the first entry can match like the others.
        gone = ("\n" + std::string(e.body.substr(std::min<std::size_t>(3, e.body.size()))))
                   .find(line) == std::string::npos;
      } else if (e.type == Event::kQuit) {
        gone = e.from == badName;
      }
      // The branch is entered only while goneNs is 0, so the first sign counts and later lists do
      // not move the time.
      if (gone) goneNs = NowNanos();
    }
  });
  auto target = Start(ctx, proto);
  // The order is used below: the talker is 0, the listeners are 1 to 10, the heartbeat client is
  // 11 and the bad client is last.
  std::vector<ClientPlan> plans = {{"talker", "", kTalker}};
  for (int i = 0; i < listeners; ++i) plans.push_back({"l" + std::to_string(i), "", kListener});
  plans.push_back({"beat", "", kBeat});
  // A small receive buffer, so that the server sees the bad reader within seconds instead
  // of after the loopback's megabytes of buffer.
  plans.push_back({badName, "", kBad, 8192});
  try {
    auto conns =
        swarm.AddMany(target->port(), plans, kSetupThreads, Registrar(swarm, true), kSetupTimeout);
    if (!Barrier(swarm, conns)) throw std::runtime_error("barrier unanswered");
    Conn& talker = *conns[0];
    Conn& beat = *conns[listeners + 1];
    Conn& bad = *conns.back();
    // Set-up traffic was read at full speed and is taken off the figure.
    const int64_t badBefore = bad.bytesIn;
    // Slowed down only after the barrier, since the bad client must first register and answer like
    // the rest.
    swarm.SetReadRate(&bad, stuck ? 0 : 2048);
    const auto start = Clock::now();
    const int64_t startNs = NowNanos();
    const auto end = start + std::chrono::seconds(o.badSeconds);
    // Set one second back so that the first heartbeat goes out in the first pass.
    auto lastBeat = Clock::now() - std::chrono::seconds(1);
    auto lastNames = Clock::now();
    int64_t sent = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      // How many chats should be out by now. After 0.25 s at 200 a second it is 50 + 1 = 51, so a
      // pass that comes late catches up and the rate holds over the whole run.
      const auto due = static_cast<int64_t>(SecondsBetween(start, now) * rate) + 1;
      if (sent < due) {
        std::string batch;
        for (; sent < due; ++sent) {
          // Each chat gets its own send time, but all that are due go out in one write.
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
      // At most one heartbeat is out at a time. If the server stalls, the stall shows as one long
      // sample instead of a pile of requests that would add load.
      if (!heartbeatOut && now - lastBeat >= std::chrono::milliseconds(10)) {
        lastBeat = now;
        // The time and the flag are set before the send, because the reply may reach the handler
        // before the next statement here runs.
        heartbeatSentNs = NowNanos();
        heartbeatOut = true;
        beat.Heartbeat("beat");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what is on its way may arrive
    counting = false;
    f.sent = sent;
    // Each chat should reach all ten listeners: 3000 sent make 30000 expected, and 29700 received
    // give 0.99.
    f.received = double(received) / double(sent * listeners);
    std::vector<double> beats = beat.samples[0];
    // Adds the waiting time so far, so a server that stopped answering shows up in the maximum
    // instead of dropping out of the sample.
    if (heartbeatOut) beats.push_back((NowNanos() - heartbeatSentNs) / 1e6);  // never answered
    f.heartbeat = Summarize(beats);
    // Indexes 1 to 10, the listeners alone; the other clients' samples measure other things.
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

}  // namespace

// Runs the slow reader and then the stuck one, each against fresh servers. The goals differ: a
// slow client should be kept, a stuck one should be closed in time.
void Bad(const Context& ctx) {
  Comparison table(
      "A slow or a stuck reader beside a talker, 10 listeners and a heartbeat "
      "every 10 ms");
  for (bool stuck : {false, true}) {
    const std::string M = stuck ? "stuck: " : "slow: ";
    auto r = Each(ctx, table, stuck ? "stuck reader" : "slow reader",
                  [&](Proto p) { return RunBad(ctx, p, stuck); });
    table.Row(
        r, M + "listeners received", [](auto& x) { return x.received * 100; }, 1, " %", ">= 99 %");
    table.Row(r, M + "heartbeat p99", &BadFigures::heartbeat, &Summary::p99, 2, " ms", "< 20 ms");
    table.Row(r, M + "heartbeat max", &BadFigures::heartbeat, &Summary::max, 2, " ms", "< 100 ms");
    table.Row(r, M + "talker to listener p99", &BadFigures::relay, &Summary::p99, 2, " ms");
    // Tells three outcomes apart: "-" for a server that did not run, "not closed" when the bad
    // client stayed, and otherwise the seconds until it was gone.
    auto gone = [&](Proto p) {
      if (!r.count(p)) return std::string("-");
      return std::isnan(r[p].goneSeconds) ? std::string("not closed")
                                          : Fixed(r[p].goneSeconds, 2) + " s";
    };
    table.Text(M + "bad client closed after", gone(Proto::kFramechat), gone(Proto::kIrc),
               stuck ? "<= 15 s" : "not closed");
  }
  table.Note(
      "framechat: 200 chats/s to everyone of ~2 KB; ngircd: 1000 lines/s of 400 bytes "
      "(its line limit is 512), the same bandwidth; " +
      std::to_string(ctx.options.badSeconds) + " s each.");
  table.Note(
      "The slow client reads 2 KB/s, the stuck one nothing; both set an 8 KiB receive "
      "buffer. Closed: the first name list (framechat: asked every 250 ms) that leaves it out, "
      "or its QUIT (IRC), counted from the start.");
  table.Print();
}

namespace {

// Login storm.

struct StormFigures {
  std::string error;
  double seconds = kNone;  // until every client holds the final list
  int full = 0;            // clients holding it at the end
  long hwmKiB = -1;
  double receivedMiB = 0;
};

// All clients are connected first and then register at once. From there the handler takes each one
// through its steps, and the calling thread waits until each client's list holds n names and no
// further list has come for a second.
StormFigures RunStorm(const Context& ctx, Proto proto) {
  StormFigures f;
  const int n = ctx.options.storm;
  // full is the number of clients whose latest list has n names right now, so it can also go down.
  std::atomic<int> full{0}, logins{0}, refused{0};
  std::atomic<int64_t> lastListNs{0};  // the last name list (IRC: JOIN or names) to arrive
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kNameList || e.type == Event::kJoin || e.type == Event::kNamesEnd) {
      lastListNs = NowNanos();
    }
    // c.count: names in its latest list (IRC: members seen); c.flag: the list is complete.
    auto update = [&](int count) {
      // Changes full only when a client crosses the mark. With n = 100, going from 99 to 100 adds
      // one, a repeat of 100 changes nothing and leaving 100 takes one off.
      const bool was = c.count == n;
      c.count = count;
      if (was != (count == n)) full += count == n ? 1 : -1;
    };
    switch (e.type) {
      case Event::kRegisterOk:
        // Chained to the registration's answer, because the account has to exist before the login.
        c.Login(c.name(), "pw-" + c.name());
        break;
      case Event::kRegisterNo:
      case Event::kLoginNo:
        ++refused;
        break;
      case Event::kLoginOk:
        ++logins;
        break;
      case Event::kNameList:
        update(e.count);
        break;
      case Event::kWelcome:
        // The welcome is IRC's counterpart of a login reply, so both servers are held to logins ==
        // n.
        ++logins;
        c.JoinChannel();
        break;
      case Event::kNames:
        // The names may be split over several replies, so their sizes are gathered until the end
        // marker.
        if (!c.flag) c.samples[0].push_back(e.count);
        break;
      case Event::kNamesEnd: {
        c.flag = true;
        int members = 0;
        for (double v : c.samples[0]) members += static_cast<int>(v);
        // The names replies give the starting number; from here on each JOIN or QUIT moves it by
        // one. Those seen before the end marker are not added.
        update(members);
        break;
      }
      case Event::kJoin:
        if (c.flag) update(c.count + 1);
        break;
      case Event::kQuit:
        if (c.flag) update(c.count - 1);
        break;
      default:
        break;
    }
  });
  auto target = Start(ctx, proto);
  std::vector<ClientPlan> plans;
  for (int i = 0; i < n; ++i) plans.push_back({"u" + std::to_string(i), "", 0});
  try {
    // IRC has no request before registration to confirm with; a plain connect will do.
    auto conns =
        swarm.AddMany(target->port(), plans, kSetupThreads,
                      proto == Proto::kFramechat ? Confirmer(swarm) : nullptr, kSetupTimeout);
    // The clock starts after all connections are up, so the time covers registration and login but
    // not connecting.
    const auto start = Clock::now();
    const int64_t startNs = NowNanos();
    for (Conn* c : conns) c->Register("pw-" + c->name());
    // A registration binds too, so lists name everyone before the last login: the final list
    // is the last one, once every login is answered and no list has come for a second.
    const bool done = swarm.WaitUntil(
        [&] { return full == n && logins == n && NowNanos() - lastListNs >= 1000000000; },
        start + std::chrono::seconds(ctx.options.stormSeconds));
    // Ends at the last list rather than now, since the second of silence is only there to make
    // sure. A last list at 4.2 s is reported as 4.2 s, although the wait ended about a second
    // later.
    if (done) f.seconds = (lastListNs - startNs) / 1e9;
    if (!done) {
      f.error = "not done in " + std::to_string(ctx.options.stormSeconds) +
                " s: " + std::to_string(logins.load()) + " logged in, " +
                std::to_string(full.load()) + " hold the full list";
    }
    // Added to the text, so a timeout and refusals can be reported together.
    if (refused > 0) f.error += " " + std::to_string(refused.load()) + " refused";
    f.full = full;
    // Read while the server still runs, because its figures in /proc vanish with the process. As a
    // peak it covers the whole storm.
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

}  // namespace

// The goal for clients holding the list is n itself, so the table shows at a glance how many fell
// short.
void Storm(const Context& ctx) {
  const int n = ctx.options.storm;
  Comparison table("Login storm: " + std::to_string(n) +
                   " clients connected, then each registers and logs in at once");
  auto r = Each(ctx, table, "login storm", [&](Proto p) { return RunStorm(ctx, p); });
  table.Row(r, "until every client holds the final name list", &StormFigures::seconds, 2, " s");
  table.Row(r, "clients holding it at the end", &StormFigures::full, 0, "", std::to_string(n));
  table.Row(
      r, "server peak memory (VmHWM)", [](auto& x) { return x.hwmKiB / 1024.0; }, 1, " MiB");
  table.Row(r, "bytes the clients received", &StormFigures::receivedMiB, 1, " MiB");
  table.Note(
      "framechat: zhuce, then denglu on its zhuceok; done at the last name list to "
      "arrive, once every login is answered, every client's latest list has " +
      std::to_string(n) + " lines and none came for 1 s.");
  table.Note(
      "ngircd: NICK and USER, then JOIN on its welcome; done when every client has seen "
      "all " +
      std::to_string(n) + " members (names reply, then JOINs).");
  table.Print();
}

namespace {

// Idle connections.

struct IdleFigures {
  std::string error;
  int connected = 0;
  double perConnectionKiB = kNone;
  long threads = -1;
  // Context switches stand in for wakes: a thread that sleeps undisturbed makes none.
  double wakesPerSecond = kNone;  // the busiest server thread's, all connected and quiet
  Summary heartbeat;              // ms, one client's heartbeats with all connected
  ChildProcess::Stopped stop;
};

// Context switches so far of each thread of a process, by thread id.
std::map<long, long> ThreadSwitches(pid_t pid) {
  // The total per thread adds up two lines of its status file, the voluntary and the nonvoluntary
  // switches, as both names contain the text searched for.
  std::map<long, long> switches;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // With the error code a process that has gone gives an empty map instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "status");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        // std::strtol skips the blanks after the colon.
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    switches[std::strtol(entry.path().filename().c_str(), nullptr, 10)] = total;
  }
  return switches;
}

// Measures in steps that build on each other: memory before any client, memory with all of them, a
// quiet spell to count wakes, and only then heartbeats, which would disturb the count. The clients
// stay connected until the server has stopped.
IdleFigures RunIdle(const Context& ctx, Proto proto) {
  IdleFigures f;
  const int n = ctx.options.idle;
  // Zero means that no heartbeat is out; otherwise it is the time the current one was sent.
  std::atomic<int64_t> beatSentNs{0};
  Swarm swarm(proto, ctx.loops, [&](Conn& c, const Event& e) {
    if (e.type == Event::kHeartbeat && c.role() == 1 && beatSentNs != 0) {
      c.samples[0].push_back((NowNanos() - beatSentNs) / 1e6);
      // Back to zero tells the waiting thread below that the reply is in and the next heartbeat
      // may go.
      beatSentNs = 0;
    }
  });
  auto target = Start(ctx, proto);
  std::vector<ClientPlan> plans;
  // Only the first client gets role 1, and with it the timed heartbeats.
  for (int i = 0; i < n; ++i) plans.push_back({"i" + std::to_string(i), "", i == 0 ? 1 : 0});
  try {
    const ProcMemory before = ReadProcMemory(target->pid());
    auto conns = swarm.AddMany(
        target->port(), plans, kSetupThreads,
        proto == Proto::kFramechat ? Confirmer(swarm) : Registrar(swarm, false), kSetupTimeout);
    f.connected = static_cast<int>(conns.size());
    // Gives the server a moment to settle after the last set-up before memory is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const ProcMemory after = ReadProcMemory(target->pid());
    // Growth shared out over the clients: 40,000 KiB more with 10,000 of them is 4 KiB each.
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
      // A thread that appeared between the two readings counts from zero. Taking the largest value
      // keeps one busy thread from being hidden among many idle ones.
      most = std::max(most, count - (it == first.end() ? 0 : it->second));
    }
    f.wakesPerSecond = double(most) / kQuietSeconds;
    // Then one client's heartbeats, one at a time, every 10 ms.
    Conn& beat = *conns.front();
    for (int i = 0; i < 200; ++i) {
      beatSentNs = NowNanos();
      beat.Heartbeat("beat");
      // Gives up after 5 seconds and carries on, so an unanswered heartbeat adds no sample and
      // does not end the run.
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

}  // namespace

// The server is stopped under full load of open connections, so this table also shows how long
// that shutdown takes.
void Idle(const Context& ctx) {
  const int n = ctx.options.idle;
  Comparison table(std::to_string(n) + " idle connections");
  auto r = Each(ctx, table, std::to_string(n) + " idle connections",
                [&](Proto p) { return RunIdle(ctx, p); });
  table.Row(r, "connected", &IdleFigures::connected, 0, "", std::to_string(n));
  table.Row(r, "memory per connection (VmRSS delta / N)", &IdleFigures::perConnectionKiB, 2, " KiB",
            "<= 4 KiB");
  table.Row(r, "server threads", &IdleFigures::threads, 0, "");
  table.Row(r, "wakes per second of the busiest thread, all quiet", &IdleFigures::wakesPerSecond, 1,
            "", "<= 1");
  table.Row(r, "heartbeat p50, all connected", &IdleFigures::heartbeat, &Summary::p50, 2, " ms");
  table.Row(r, "heartbeat p99, all connected", &IdleFigures::heartbeat, &Summary::p99, 2, " ms",
            "< 20 ms");
  table.Row(
      r, "stop: SIGTERM to exit, all connected", [](auto& x) { return x.stop.seconds; }, 2, " s",
      "< 3 s");
  // A stop that ran out of time was cut short by force, so its figure needs this note beside it.
  for (const auto& [p, x] : r) {
    if (!x.stop.exited) table.Note(Who(p) + " did not stop within 30 s and was killed.");
  }
  table.Note(
      "framechat: connected and one heartbeat answered; ngircd: registered (NICK, USER). "
      "8 connects at a time, each confirmed before the next. Heartbeats: 200 from one of "
      "them, one at a time, 10 ms apart (ngircd: PING). Past 20,000 clients the next come "
      "from 127.0.0.2, 127.0.0.3, ...");
  table.Print();
}

namespace {

// Connect bursts, from threads that start together.

struct BurstFigures {
  std::string error;
  // delayed is a part of connected; confirmed counts the connections that also got an answer from
  // the server.
  int connected = 0, delayed = 0, confirmed = 0;
  double connectsPerSecond = kNone;
  ChildProcess::Stopped stop;
};

// Every reply is on its way at once: they are read one connection after another, each within
// what is left of the time until the deadline.
bool ConfirmedBy(const Fd& fd, const std::string& marker, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Must come before the socket option: a receive timeout of zero means wait for ever, not return
  // at once.
  if (left.count() <= 0) return false;
  SetOption(fd.get(), SOL_SOCKET, SO_RCVTIMEO,
            timeval{static_cast<time_t>(left.count() / 1000000),
                    static_cast<suseconds_t>(left.count() % 1000000)});
  return ReadUntil(fd.get(), marker);
}

// Each of 8 threads connects its share back to back once all are ready, then confirms every
// connection (a heartbeat's reply, or IRC's welcome); the server is stopped while they are held.
BurstFigures RunBurst(const Context& ctx, Proto proto, int total) {
  constexpr int kWorkers = 8;
  std::atomic<int> connected{0}, delayed{0}, confirmed{0};
  auto target = Start(ctx, proto);
  const auto seconds = std::chrono::seconds(ctx.options.burstSeconds);
  // One list per worker, so the threads need no lock. The sockets stay open until the function
  // returns, which is after the server has stopped.
  std::vector<std::vector<Fd>> held(kWorkers);
  std::vector<double> ms(kWorkers, 0);
  std::latch ready(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Spreads the remainder over the first workers: 1003 connects give three of them 126 and the
      // other five 125.
      const int count = total / kWorkers + (w < total % kWorkers ? 1 : 0);
      // No worker starts before all are running, or the first would connect without competition.
      ready.arrive_and_wait();
      const auto start = Clock::now();
      for (int i = 0; i < count && Clock::now() < start + seconds; ++i) {
        const auto t = Clock::now();
        Fd fd = RawConnect(target->port(), {.before = [](int fd) {
                             // Set before the connect because on Linux the send timeout also
                             // limits how long a blocking connect may take.
                             SetOption(fd, SOL_SOCKET, SO_SNDTIMEO, timeval{10, 0});
                           }});
        // A failed connect is not tried again; it only shows as a gap between connected and total.
        if (!fd) continue;
        // The first retry of a lost SYN comes after about a second, far above a normal connect on
        // loopback.
        if (MillisBetween(t, Clock::now()) >= 900) ++delayed;  // a SYN was retried
        held[w].push_back(std::move(fd));
      }
      // Taken before the confirmations, so the rate covers connecting alone.
      ms[w] = MillisBetween(start, Clock::now());
      connected += static_cast<int>(held[w].size());
      // All requests go out before any reply is read, so the server works on them together and the
      // reads below mostly find their answer waiting.
      for (std::size_t i = 0; i < held[w].size(); ++i) {
        // Worker and index together make a name that no other connection has, as an IRC nick must
        // be unique.
        const std::string name = "w" + std::to_string(w) + "x" + std::to_string(i);
        SendAll(held[w][i].get(), proto == Proto::kIrc ? RegisterBytes(proto, name, "")
                                                       : HeartbeatBytes(proto, "hello"));
      }
      const auto confirmEnd = Clock::now() + std::chrono::seconds(60);
      for (const Fd& fd : held[w]) {
        // Adds 1 or 0. 001 is the number of IRC's welcome message.
        confirmed += ConfirmedBy(fd, proto == Proto::kIrc ? " 001 " : "xintiaos.txt", confirmEnd);
      }
    });
  }
  for (auto& w : workers) w.join();
  BurstFigures f;
  f.connected = connected, f.delayed = delayed, f.confirmed = confirmed;
  // The burst is over only when the last worker is done. 8000 connects with a slowest worker of
  // 2000 ms make 4000 a second.
  const double slowestMs = *std::max_element(ms.begin(), ms.end());
  if (slowestMs > 0) f.connectsPerSecond = f.connected / (slowestMs / 1000);
  f.stop = target->Stop(std::chrono::seconds(30));
  return f;
}

}  // namespace

// Each burst size gets fresh servers, so connections held by an earlier burst cannot affect the
// next one.
void Burst(const Context& ctx) {
  Comparison table("Connect bursts from 8 threads, as fast as they go");
  for (int total : ctx.options.bursts) {
    const std::string B = std::to_string(total) + ": ";
    auto r = Each(ctx, table, "connect burst " + std::to_string(total),
                  [&](Proto p) { return RunBurst(ctx, p, total); });
    for (const auto& [p, x] : r) {
      if (!x.stop.exited) table.Note(Who(p) + " did not stop within 30 s and was killed.");
    }
    table.Row(r, B + "connects/s", &BurstFigures::connectsPerSecond, 0, "");
    table.Row(
        r, B + "connected", [](auto& x) { return x.connected; }, 0, "", std::to_string(total));
    table.Row(
        r, B + "delayed by a SYN retry (>= 900 ms)",
        [](auto& x) { return x.connected ? 100.0 * x.delayed / x.connected : kNone; }, 1, " %",
        "0 %");
    table.Row(
        r, B + "confirmed (heartbeat / welcome)", [](auto& x) { return x.confirmed; }, 0, "");
    table.Row(
        r, B + "stop: SIGTERM to exit, all held", [](auto& x) { return x.stop.seconds; }, 2, " s",
        total >= 10000 ? "< 3 s" : "");
  }
  table.Note("Each thread connects its share back to back (blocking connect, 10 s limit) within " +
             std::to_string(ctx.options.burstSeconds) +
             " s; connects/s = connected / the slowest thread's time.");
  table.Print();
}

namespace {

// TLS handshakes: clients that connect, finish a handshake and close, back to back.

struct HandshakeFigures {
  double perSecond = kNone;
  double cpuMicrosEach = kNone;  // the server's
  std::string error;
};

// Each worker runs one connection after another until told to stop, so the number of threads is
// the number of handshakes in progress. The server must have a TLS port, since the target's port()
// is the plain one without it.
HandshakeFigures RunHandshakes(const Context& ctx, Proto proto, int threads) {
  HandshakeFigures f;
  auto target = Start(ctx, proto);
  // One context serves all workers; each connection gets an SSL object of its own.
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  const uint16_t port = target->port();
  std::vector<std::thread> workers;
  const double cpuBefore = CpuSeconds(target->pid());
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        const Fd fd = RawConnect(port);
        // New for each connection and given no earlier session, so each handshake is a full one
        // rather than a resumption.
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd.get());
        const bool ok = fd && SSL_connect(ssl) == 1;
        // Only after a finished handshake, as OpenSSL does not allow a shutdown on a connection
        // that failed. It sends the closing message and does not wait for the server's.
        if (ok) SSL_shutdown(ssl);
        // Frees the TLS state but not the socket, which fd closes at the end of the pass.
        SSL_free(ssl);
        // OpenSSL keeps errors in a queue per thread; emptying it stops one failure from showing
        // up in a later connection.
        ERR_clear_error();
        ++(ok ? done : failed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(ctx.options.handshakeSeconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Measured after the joins because handshakes begun before the stop still finish and count.
  const double seconds = SecondsBetween(start, Clock::now());
  const double cpuAfter = CpuSeconds(target->pid());
  // Has to wait for the joins, as the workers create their connections from it.
  SSL_CTX_free(client);
  target->Stop(std::chrono::seconds(30));
  if (failed > 0) f.error = std::to_string(failed.load()) + " handshakes failed";
  f.perSecond = done / seconds;
  // Cost per successful handshake; the CPU spent on failed ones is spread over these as well.
  if (done > 0) f.cpuMicrosEach = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(done);
  return f;
}

}  // namespace

void Handshakes(const Context& ctx) {
  Comparison table(
      "TLS handshakes: clients connect, finish a handshake (EC P-256 "
      "certificate) and close, back to back");
  // One client thread for each core set aside for clients, and one when no cores were named.
  const int threads = static_cast<int>(std::max<std::size_t>(1, ctx.options.clientCpus.size()));
  auto r = Each(ctx, table, "handshakes", [&](Proto p) { return RunHandshakes(ctx, p, threads); });
  table.Row(r, "handshakes/s, " + std::to_string(threads) + " clients at once",
            &HandshakeFigures::perSecond, 0, "");
  table.Row(r, "server CPU per handshake", &HandshakeFigures::cpuMicrosEach, 0, " us");
  table.Note(std::to_string(ctx.options.handshakeSeconds) +
             " s of handshakes. ngircd uses one core; framechat may use all of its set, so its "
             "figure is bounded by the load generator's cores as much as by the server.");
  table.Print();
}

}  // namespace framechat::bench
