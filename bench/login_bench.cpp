// A registration and login flood against a server that already holds 10,000 accounts, with a
// heartbeat every 10 ms from another client to show how long others wait meanwhile.
//
//   framechat-bench-login [--preload 10000] [--clients 50] [--accounts 1000]
//
// Phase 1: every client registers its share of new accounts, one request after another.
// Phase 2: every client logs in each of them. Every login pushes the name list to every
// connection, so every client keeps reading until both phases are over.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/limits.h"
#include "accounts/password_hash.h"
#include "bench/bench_support.h"

namespace framechat::bench {
namespace {

// These defaults apply when a flag is missing. Run divides by clients and uses it as a stride, so
// main rejects values below 1 before calling it.
struct Options {
  int preload = 10000;
  int clients = 50;
  int accounts = 1000;
};

// Account 7 becomes "new00007". The prefix keeps these names apart from the preloaded "pre00007",
// so a registration does not collide with an account already in the file.
std::string NewName(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "new%05d", i);
  return text;
}

// Median time of one HashPassword in this process, in ms.
double SingleHashMillis() {
  // Runs once untimed, so that first-use costs do not land in the first of the five samples.
  HashPassword("warm-up");
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    HashPassword("benchmark password " + std::to_string(i));
    runs.push_back(MillisBetween(start, Clock::now()));
  }
  // The median of five lets one run disturbed by other work on the machine pass without moving the
  // result.
  return Summarize(runs).p50;
}

// Hashes per second in this process with one thread per core: what hashing alone allows,
// since Argon2id's memory traffic need not scale with the cores.
double ParallelHashesPerSecond(unsigned threads) {
  const int each = 6;
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      // t * 100 + i gives the threads different inputs: thread 2 hashes "parallel 200" to
      // "parallel 205".
      for (int i = 0; i < each; ++i) HashPassword("parallel " + std::to_string(t * 100 + i));
    });
  }
  for (auto& w : workers) w.join();
  // Total hashes over wall time, thread start-up included: 8 threads make 48 hashes, and if those
  // take 0.6 s the result is 80 per second.
  return threads * each / SecondsBetween(start, Clock::now());
}

// The heartbeat client: one heartbeat every 10 ms (or right after a late reply), each round
// trip filed under the phase it started in.
class HeartbeatProbe {
 public:
  explicit HeartbeatProbe(uint16_t port) : client_(ConnectAccepted(port)) {}

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  // Takes effect with the next heartbeat. One already under way keeps the phase that Loop copied
  // before sending it.
  void SetPhase(int phase) { phase_ = phase; }
  // Waits for the loop to finish its current round, which can take up to the 30 s reply limit if
  // the server does not answer. A second call does nothing more.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy, so the caller can work on it without the lock. phase must be 0 (quiet), 1
  // (registrations) or 2 (logins), the three slots of times_.
  std::vector<double> Times(int phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_[phase];
  }
  int lost() const { return lost_; }

 private:
  void Loop() {
    // An upper bound, so that the thread ends even if Stop is not reached for a long time.
    const auto end = Clock::now() + std::chrono::minutes(10);
    auto next = Clock::now();
    try {
      while (!stop_ && Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
        const int phase = phase_;
        auto rtt = Heartbeat(client_, Clock::now() + std::chrono::seconds(30));
        if (!rtt) {
          // A missing reply has no round trip to file, so it is counted here and leaves no trace
          // in the percentiles. The count is not split by phase.
          ++lost_;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        times_[phase].push_back(*rtt);
        // Gives up the slots missed during a slow reply. After a 35 ms round trip the schedule
        // restarts from now; without this, the overdue heartbeats would go out in a burst and the
        // sampling would bunch up behind each stall.
        if (Clock::now() > next) next = Clock::now();
      }
    } catch (const std::exception& e) {
      // An exception ends the probe but not the benchmark: the later phases then simply have fewer
      // samples.
      std::cerr << "heartbeat client: " << e.what() << "\n";
    }
  }

  FrameClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0};
  std::atomic<int> lost_{0};
  std::mutex mutex_;
  std::vector<double> times_[3];
};

// Measures hashing alone first, while no server competes for the cores, then starts the server on
// a prepared accounts file and runs both phases. The latches make the phases begin and end
// together for all clients; the table is built after the server has stopped.
int Run(Options o) {
  // A connection speaks for a bounded number of accounts: enough clients that each registers
  // and logs in no more than that.
  const int perClient = static_cast<int>(limits::kMaxBoundAccountsPerConnection);
  // Rounds up. If the limit were 8, 1000 accounts would need (1000 + 7) / 8 = 125 clients, and 50
  // would be raised to that. The shares dealt out below are then at most the limit.
  o.clients = std::max(o.clients, (o.accounts + perClient - 1) / perClient);
  const unsigned cores = std::thread::hardware_concurrency();
  std::cout << "Measuring one HashPassword in this process..." << std::endl;
  const double hashMs = SingleHashMillis();
  // 80% of perfect scaling: with 8 cores and 20 ms per hash, 0.8 * 8 / 0.020 = 320 requests per
  // second.
  const double goalPerSecond = 0.8 * cores / (hashMs / 1000.0);
  const double parallelHashes = ParallelHashesPerSecond(cores);

  // Declared before the server, so it is destroyed after it: the folder outlives the process that
  // works in it.
  TempFolder folder("framechat-bench-login");
  {
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 0; i < o.preload; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "pre%05d", i);
      accounts.push_back({name, std::string("pw-") + name});
    }
    WriteAccountsFile(folder.path(), accounts);
  }
  const uint16_t port = FreeLoopbackPort();
  ChildProcess server = StartBenchServer({folder.path(), port});
  // Read before the probe and the clients connect, so the growth reported against it covers their
  // connections as well as the hashing.
  const ProcMemory idle = ReadProcMemory(server.pid());

  HeartbeatProbe probe(port);
  std::vector<FrameClient> clients;
  // The vector is complete before the first thread starts. The threads hold references into it,
  // which a later push_back could invalidate.
  for (int c = 0; c < o.clients; ++c) clients.push_back(ConnectAccepted(port));

  std::atomic<int> registered{0}, loggedIn{0}, failures{0};
  std::atomic<bool> allDone{false};
  // The extra count is the main thread's. It arrives at the start latches last or together with
  // the clients, so the clock is read before a request goes out, and it waits at the done latches
  // for the slowest client.
  std::latch startRegister(o.clients + 1), registerDone(o.clients + 1), startLogin(o.clients + 1),
      loginDone(o.clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      FrameClient& client = clients[c];
      std::vector<std::string> mine;
      // Deals the accounts out in turn: with 50 clients, client 3 takes 3, 53, 103 and so on. No
      // name falls to two clients, and shares differ by at most one.
      for (int i = c; i < o.accounts; i += o.clients) mine.push_back(NewName(i));
      // Each latch is counted down exactly once, whatever fails, so the main thread never waits
      // for a thread that gave up.
      int stage = 0;
      // stage records which latches this thread has passed, for the handler below. It must change
      // right after the latch it stands for, or a failure would count one down twice or not at
      // all.
      try {
        startRegister.arrive_and_wait();
        stage = 1;
        for (const std::string& name : mine) {
          auto deadline = Clock::now() + std::chrono::seconds(60);
          ++(Register(client, name, "pw-" + name, deadline) ? registered : failures);
        }
        // Counts down without waiting, since the wait for the next phase happens at startLogin.
        registerDone.count_down();
        stage = 2;
        startLogin.arrive_and_wait();
        stage = 3;
        for (const std::string& name : mine) {
          auto deadline = Clock::now() + std::chrono::seconds(60);
          ++(Login(client, name, "pw-" + name, deadline) ? loggedIn : failures);
        }
        loginDone.count_down();
        stage = 4;
        // The others' logins still push name lists here: keep taking them off the wire.
        const auto end = Clock::now() + std::chrono::minutes(5);
        while (!allDone && Clock::now() < end) client.Receive(std::chrono::milliseconds(50));
      } catch (const std::exception& e) {
        ++failures;
        std::cerr << "client " << c << ": " << e.what() << "\n";
        // A client that fails while registering also gives up its places in the login phase; one
        // that fails at stage 3 owes just loginDone, and at stage 4 nothing.
        if (stage == 1) {
          registerDone.count_down();
          startLogin.count_down();
        }
        if (stage == 1 || stage == 3) loginDone.count_down();
      }
    });
  }

  probe.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few quiet heartbeats first
  // The phase changes before the latch opens, so heartbeats sent at the very start of the flood
  // are not filed as quiet ones. The 300 ms before it allow about 30 quiet samples.
  probe.SetPhase(1);
  const auto registerStart = Clock::now();
  startRegister.arrive_and_wait();
  registerDone.arrive_and_wait();
  const auto registerEnd = Clock::now();
  const ProcMemory afterRegister = ReadProcMemory(server.pid());
  probe.SetPhase(2);
  const auto loginStart = Clock::now();
  startLogin.arrive_and_wait();
  loginDone.arrive_and_wait();
  const auto loginEnd = Clock::now();
  // Must come before the joins: the clients stay in their receive loops until they see it, or
  // until five minutes are over.
  allDone = true;
  probe.Stop();
  for (auto& t : threads) t.join();
  // Read while the server is still running, because its memory figures go away with the process.
  const ProcMemory peak = ReadProcMemory(server.pid());
  for (auto& c : clients) c.Close();
  ChildProcess::StopResult stop = server.Stop(std::chrono::seconds(60));

  const double regSeconds = SecondsBetween(registerStart, registerEnd);
  const double loginSeconds = SecondsBetween(loginStart, loginEnd);
  const Summary quiet = Summarize(probe.Times(0));
  const Summary duringReg = Summarize(probe.Times(1));
  const Summary duringLogin = Summarize(probe.Times(2));
  // Percentiles of two phases cannot be combined afterwards, so the raw times are pooled and
  // summarized again.
  std::vector<double> flood = probe.Times(1);
  for (double v : probe.Times(2)) flood.push_back(v);
  const Summary duringFlood = Summarize(flood);

  Table table("Login flood: " + std::to_string(o.clients) + " clients, " +
              std::to_string(o.accounts) + " new accounts, " + std::to_string(o.preload) +
              " preloaded (" + std::to_string(cores) + " cores)");
  table.Row("one HashPassword in-process (median of 5)", Fixed(hashMs, 1) + " ms");
  table.Row("hashes/s in-process, " + std::to_string(cores) + " threads", Fixed(parallelHashes, 1),
            "(ceiling for both rates here)");
  table.Row("registrations",
            std::to_string(registered.load()) + " in " + Fixed(regSeconds, 2) + " s");
  table.Row("registrations/s", Fixed(o.accounts / regSeconds, 1),
            ">= " + Fixed(goalPerSecond, 0) + " (0.8*cores/hash)");
  table.Row("logins", std::to_string(loggedIn.load()) + " in " + Fixed(loginSeconds, 2) + " s");
  table.Row("logins/s", Fixed(o.accounts / loginSeconds, 1),
            ">= " + Fixed(goalPerSecond, 0) + " (0.8*cores/hash)");
  table.Row("failed requests", std::to_string(failures.load()), "0");
  table.Row("server idle VmRSS", Fixed(idle.rssKiB / 1024.0, 1) + " MiB");
  table.Row("server VmRSS / VmHWM after registrations",
            Fixed(afterRegister.rssKiB / 1024.0, 1) + " / " +
                Fixed(afterRegister.hwmKiB / 1024.0, 1) + " MiB");
  table.Row("server VmRSS / VmHWM after logins",
            Fixed(peak.rssKiB / 1024.0, 1) + " / " + Fixed(peak.hwmKiB / 1024.0, 1) + " MiB");
  // One hash per core at a time: at 19 MiB each, 8 cores give 152 MiB.
  const double hashBudgetMiB = cores * kPasswordHashParams.memLimitBytes / 1048576.0;
  table.Row("server peak above idle (VmHWM - idle VmRSS)",
            Fixed((peak.hwmKiB - idle.rssKiB) / 1024.0, 1) + " MiB",
            "~ " + Fixed(hashBudgetMiB, 0) + " MiB (hash slots x 19 MiB)");
  table.Row("heartbeat quiet p50 / p99", Fixed(quiet.p50, 2) + " / " + Fixed(quiet.p99, 2) +
                                             " ms (" + std::to_string(quiet.count) + ")");
  table.Row("heartbeat during registrations p99 / max",
            Fixed(duringReg.p99, 2) + " / " + Fixed(duringReg.max, 2) + " ms (" +
                std::to_string(duringReg.count) + ")",
            "p99 < 50 ms");
  table.Row("heartbeat during logins p99 / max",
            Fixed(duringLogin.p99, 2) + " / " + Fixed(duringLogin.max, 2) + " ms (" +
                std::to_string(duringLogin.count) + ")",
            "p99 < 50 ms");
  table.Row("heartbeat during the whole flood p50 / p99 / max",
            Fixed(duringFlood.p50, 2) + " / " + Fixed(duringFlood.p99, 2) + " / " +
                Fixed(duringFlood.max, 2) + " ms",
            "p99 < 50 ms");
  table.Row("heartbeats unanswered within 30 s", std::to_string(probe.lost()), "0");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (killed)"));
  table.Note("Heartbeats go out every 10 ms, or at once after a reply later than that.");
  table.Note("Goal rate: 0.8 * cores / (one hash) assumes hashing scales with the cores; the");
  table.Note("  in-process row above shows how far it does on this machine.");
  table.Print();
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  framechat::bench::Options o;
  // Takes flags and values in pairs. Unknown flags and a last flag without a value are ignored,
  // and atoi turns text that is no number into 0, which the check below refuses for clients and
  // accounts.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--preload") o.preload = value;
    if (flag == "--clients") o.clients = value;
    if (flag == "--accounts") o.accounts = value;
  }
  if (o.clients < 1 || o.accounts < 1 || o.preload < 0) {
    std::cerr << "usage: framechat-bench-login [--preload N] [--clients N] [--accounts N]\n";
    return 2;
  }
  try {
    return framechat::bench::Run(o);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-login: " << e.what() << "\n";
    return 1;
  }
}
