// The operator's window under a burst of connections: the server runs in this process with its
// window on Qt's offscreen platform, and client threads open and close connections against it.
//
//   framechat-bench-view [--connections 5000] [--in-flight 10] [--login-every 2]
//
// Every connection makes an add and a delete request to the view, and every login an update.
// A timer ticks every millisecond on the user-interface thread; the largest gap between two
// ticks is the longest the window was frozen.
//
// Live run: the window runs its event loop while the connections open and close, every
// login-every'th one logging in (0: none).
// Held-back run: the user-interface thread runs no events while the same number of connections
// open and close without logging in, so every request waits in the queue; then the loop runs
// and applies the whole backlog.
//
// A run ends when the view has applied every request: the registry is empty and a marker row
// queued behind the last request has been applied, with no other row left.

#include <time.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tform1.h"
#include "bench/bench_support.h"
#include "view/connection_view.h"

namespace framechat::bench {
namespace {

struct Options {
  int connections = 5000;
  // Connections open at once. Each waits for a reply before it closes and the next one
  // connects, so the server's backlog of 15 is never overrun (a dropped connect costs a
  // one-second TCP retry).
  int inFlight = 10;
  int loginEvery = 2;
};

constexpr const char* kMarkerIp = "marker";
constexpr auto kHangGuard = std::chrono::minutes(10);

std::string AccountName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "view%05d", i);
  return text;
}

double ThreadCpuMillis() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Gaps between the ticks of a 1 ms timer on the user-interface thread, and the CPU time that
// thread spent within each gap: a long gap with little of it is the thread waiting for a core
// on a busy machine, not the thread working.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }

  void Start() {
    gaps_.clear();
    busy_.clear();
    last_ = Clock::now();
    lastCpu_ = ThreadCpuMillis();
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  // Called on every tick, after the gap is recorded.
  void OnTick(std::function<void()> onTick) { onTick_ = std::move(onTick); }

  Summary Gaps() const { return Summarize(gaps_); }
  Summary Busy() const { return Summarize(busy_); }
  std::size_t GapsOver(double ms) const {
    return static_cast<std::size_t>(
        std::count_if(gaps_.begin(), gaps_.end(), [ms](double gap) { return gap > ms; }));
  }

 private:
  void Tick() {
    const auto now = Clock::now();
    const double cpu = ThreadCpuMillis();
    gaps_.push_back(MillisBetween(last_, now));
    busy_.push_back(cpu - lastCpu_);
    last_ = now;
    lastCpu_ = cpu;
    if (onTick_) onTick_();
  }

  QTimer timer_;
  Clock::time_point last_;
  double lastCpu_ = 0;
  std::vector<double> gaps_;
  std::vector<double> busy_;
  std::function<void()> onTick_;
};

// Client threads opening and closing connections, inFlight at a time, every loginEvery'th
// one logging in with its own account.
class ClientLoad {
 public:
  ClientLoad(uint16_t port, const Options& o, int loginEvery) {
    for (int t = 0; t < o.inFlight; ++t) {
      threads_.emplace_back([this, port, o, loginEvery] {
        for (int i = next_++; i < o.connections; i = next_++) Connection(port, i, loginEvery);
        // The last thread to finish marks the end.
        if (++finishedThreads_ == o.inFlight) doneNanos_ = NowNanos() - startNanos_;
      });
    }
  }
  ~ClientLoad() { Join(); }
  ClientLoad(const ClientLoad&) = delete;
  ClientLoad& operator=(const ClientLoad&) = delete;

  bool Done() const { return finishedThreads_ == static_cast<int>(threads_.size()); }
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int completed() const { return completed_; }
  int loggedIn() const { return loggedIn_; }
  int failures() const { return failures_; }
  // From the first connect to the last close.
  double seconds() const { return doneNanos_ / 1e9; }

 private:
  void Connection(uint16_t port, int i, int loginEvery) {
    try {
      FrameClient client = FrameClient::Connect("127.0.0.1", port);
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      bool ok = false;
      if (loginEvery > 0 && i % loginEvery == 0) {
        const std::string name = AccountName(i / loginEvery);
        ok = Login(client, name, "pw-" + name, deadline);
        if (ok) ++loggedIn_;
      } else {
        ok = Heartbeat(client, deadline).has_value();
      }
      // Name lists pushed by the others' logins and closes are taken off the wire.
      while (client.Receive(std::chrono::milliseconds(0))) {
      }
      client.Close();
      ++(ok ? completed_ : failures_);
    } catch (const std::exception& e) {
      if (failures_++ < 5) std::cerr << "connection " << i << ": " << e.what() << "\n";
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<int> next_{0}, completed_{0}, loggedIn_{0}, failures_{0}, finishedThreads_{0};
  const int64_t startNanos_ = NowNanos();
  std::atomic<int64_t> doneNanos_{0};
};

// Runs the event loop for a while, or until done holds.
void Pump(std::chrono::milliseconds span, const std::function<bool()>& done = nullptr) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end && !(done && done())) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

class Bench {
 public:
  explicit Bench(TForm1& window) : state_(window.core().state()), model_(window.view()->Model()) {}

  std::size_t RegistryCount() {
    MutexLock lock(state_.StateLock);
    return state_.Connections ? state_.Connections->Count() : 0;
  }

  struct Applied {
    bool ok = false;
    Clock::time_point at;
    std::size_t mostRows = 0;
  };

  // Runs the event loop, with the meter ticking, until the load is done and the view has
  // applied every request; then takes the marker row out again.
  Applied RunUntilApplied(StallMeter& meter, const ClientLoad& load) {
    Applied result;
    bool markerQueued = false;
    QEventLoop loop;
    meter.OnTick([&] {
      result.mostRows = std::max(result.mostRows, static_cast<std::size_t>(model_.rowCount()));
      if (!markerQueued) {
        // Only now has every request been made: the marker goes in behind the last of them.
        if (!load.Done() || RegistryCount() != 0) return;
        PushMarker(true);
        markerQueued = true;
      } else if (model_.rowCount() == 1 &&
                 model_.data(model_.index(0, 3)).toString() == kMarkerIp) {
        result.at = Clock::now();
        result.ok = true;
        loop.quit();
      }
    });
    meter.Start();
    QTimer::singleShot(kHangGuard, &loop, &QEventLoop::quit);
    loop.exec();
    meter.Stop();
    meter.OnTick(nullptr);
    PushMarker(false);
    Pump(std::chrono::seconds(10), [this] { return model_.rowCount() == 0; });
    return result;
  }

 private:
  void PushMarker(bool add) {
    MutexLock lock(state_.StateLock);
    if (add) {
      state_.View->AddConnectionRow({kMarkerIp, "0"});
    } else {
      state_.View->DeleteConnectionRow({kMarkerIp, "0"});
    }
  }

  ServerState& state_;
  const ConnectionTableModel& model_;
};

std::string Outcome(const ClientLoad& load, int logins) {
  return std::to_string(load.completed()) + " / " + std::to_string(load.loggedIn()) + " of " +
         std::to_string(logins) + " / " + std::to_string(load.failures());
}

int Run(const Options& o) {
  TempFolder folder("framechat-bench-view");
  const int logins = o.loginEvery > 0 ? (o.connections + o.loginEvery - 1) / o.loginEvery : 0;
  {
    // Legacy plain passwords; each is hashed once, at its account's only login.
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 0; i < logins; ++i) accounts.push_back({AccountName(i), "pw-" + AccountName(i)});
    WriteAccountsFile(folder.path(), accounts);
  }
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.programFolder = folder.path();
  config.workingFolder = folder.path();
  config.executableName = "framechat-server";

  std::vector<std::string> errors;
  auto window = std::make_unique<TForm1>(
      config, [&errors](const std::string& message) { errors.push_back(message); });
  window->show();
  Pump(std::chrono::seconds(10), [&] { return window->core().port() != 0; });
  if (window->core().port() == 0 || !errors.empty()) {
    std::cerr << "the server did not start" << (errors.empty() ? "" : ": " + errors[0]) << "\n";
    return 1;
  }
  const uint16_t port = window->core().port();
  Bench bench(*window);
  StallMeter meter;

  meter.Start();
  Pump(std::chrono::seconds(1));
  meter.Stop();
  const Summary idle = meter.Gaps();

  // Live run.
  const auto liveStart = Clock::now();
  ClientLoad live(port, o, o.loginEvery);
  const Bench::Applied liveApplied = bench.RunUntilApplied(meter, live);
  live.Join();
  const Summary liveGaps = meter.Gaps();
  const Summary liveBusy = meter.Busy();
  const std::size_t liveOver16 = meter.GapsOver(1000.0 / 60), liveOver50 = meter.GapsOver(50);

  // Held-back run: no events until every connection has come and gone.
  ClientLoad held(port, o, 0);
  const auto heldDeadline = Clock::now() + kHangGuard;
  while ((!held.Done() || bench.RegistryCount() != 0) && Clock::now() < heldDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held.Join();
  const auto drainStart = Clock::now();
  const Bench::Applied heldApplied = bench.RunUntilApplied(meter, held);
  const Summary drainGaps = meter.Gaps();
  const Summary drainBusy = meter.Busy();

  window.reset();

  Table table("Connection view: " + std::to_string(o.connections) +
              " connections opened and closed per run, " + std::to_string(o.inFlight) +
              " at a time (" + std::to_string(std::thread::hardware_concurrency()) + " cores)");
  table.Row("live run: connections done / logins / failures", Outcome(live, logins),
            std::to_string(o.connections) + " / " + std::to_string(logins) + " / 0");
  table.Row("live run: view requests made", std::to_string(2 * live.completed() + live.loggedIn()));
  table.Row("live run: clients done after", Fixed(live.seconds(), 2) + " s");
  table.Row("live run: view has applied every request after",
            liveApplied.ok ? Fixed(SecondsBetween(liveStart, liveApplied.at), 2) + " s"
                           : std::string("not within the hang guard"));
  table.Row("live run: most rows shown at once", std::to_string(liveApplied.mostRows));
  table.Row("live run: longest UI stall", Fixed(liveGaps.max, 1) + " ms", "< 100 ms");
  table.Row("live run: UI thread's own CPU time in one gap, max", Fixed(liveBusy.max, 1) + " ms",
            "< 100 ms");
  table.Row("live run: UI tick gap p50 / p99", Fixed(liveGaps.p50, 2) + " / " +
                                                   Fixed(liveGaps.p99, 2) + " ms (" +
                                                   std::to_string(liveGaps.count) + " ticks)");
  table.Row("live run: UI tick gaps over 16.7 / 50 ms",
            std::to_string(liveOver16) + " / " + std::to_string(liveOver50));
  table.Row("held-back run: connections done / failures",
            std::to_string(held.completed()) + " / " + std::to_string(held.failures()),
            std::to_string(o.connections) + " / 0");
  table.Row("held-back run: backlog applied in",
            heldApplied.ok ? Fixed(MillisBetween(drainStart, heldApplied.at), 1) + " ms"
                           : std::string("not within the hang guard"));
  table.Row("held-back run: most rows shown at once", std::to_string(heldApplied.mostRows));
  table.Row("held-back run: longest UI stall while applying", Fixed(drainGaps.max, 1) + " ms",
            "< 100 ms");
  table.Row("held-back run: UI thread's own CPU time in one gap, max",
            Fixed(drainBusy.max, 1) + " ms", "< 100 ms");
  table.Row("idle: longest UI stall in 1 s", Fixed(idle.max, 1) + " ms");
  table.Note("The window runs on the offscreen platform and paints as a shown window would.");
  table.Note("Each login hashes its account's legacy plain password once (Argon2id), a few at");
  table.Note("  a time: a long stall with little CPU time of the UI thread's own is that thread");
  table.Note("  waiting for a core, not the view at work.");
  table.Print();
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  framechat::bench::Options o;
  CLI::App cli("The connection view under a burst of connections.", "framechat-bench-view");
  cli.option_defaults()->always_capture_default();
  // A fraction is refused as such, not as out of range.
  const CLI::TypeValidator<int> whole("");
  cli.add_option("--connections", o.connections)->check(whole)->check(CLI::Range(1, 10000000));
  cli.add_option("--in-flight", o.inFlight)->check(whole)->check(CLI::Range(1, 15));
  cli.add_option("--login-every", o.loginEvery, "0: no logins")
      ->check(whole)
      ->check(CLI::Range(0, 10000000));
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : 2;
  }
  // Always offscreen: the figures must not depend on a desktop's compositor.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  try {
    return framechat::bench::Run(o);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-view: " << e.what() << "\n";
    return 1;
  }
}
