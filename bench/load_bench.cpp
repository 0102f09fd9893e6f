// Many connections at once.
//
//   framechat-bench-load [--idle 10000] [--slow 1000] [--slow-seconds 20] [--stack 65536]
//
// (a) `idle` connections that only connect: all must be accepted and each must answer a
//     heartbeat; the server's memory per connection is (VmRSS with all - idle VmRSS) / idle.
// (b) `slow` connections that each send a frame header one byte per second while 10 logged-in
//     clients chat to each other; the chats' latency with and without the slow senders.
//
// Both servers run with a small connection thread stack and a raised descriptor limit, and are
// stopped while their clients are still connected.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace framechat::bench {
namespace {

struct Options {
  int idle = 10000;
  int slow = 1000;
  int slowSeconds = 20;
  std::size_t stack = 64 * 1024;
};

constexpr int kChatClients = 10;
// 100 chats a second in all: well below what the server handles, so that latency shows the
// slow senders rather than a queue of chats.
constexpr auto kChatInterval = std::chrono::milliseconds(100);

// "c<i>", the name of chat client i. (Built by appending: GCC 12 warns falsely about
// "literal" + std::to_string.)
std::string ChatName(int i) {
  std::string name = "c";
  name += std::to_string(i);
  return name;
}

std::string KiB(long kib) { return Fixed(kib / 1024.0, 1) + " MiB"; }

void RunIdle(const Options& o, rlim_t fileLimit) {
  TempFolder folder("framechat-bench-idle");
  const uint16_t port = FreeLoopbackPort();
  ChildProcess server = StartBenchServer({folder.path(), port, o.stack, fileLimit});
  const ProcMemory idle = ReadProcMemory(server.pid());

  // First a burst of connects as fast as they go, to show what the listen backlog does to
  // them; then the rest paced: a heartbeat after every 8 connects lets the accept loop catch up.
  std::cout << "(a) connecting " << o.idle << " clients..." << std::endl;
  std::vector<FrameClient> clients;
  clients.reserve(o.idle);
  int connectFailures = 0;
  std::string firstFailure;
  std::vector<double> burstMs;
  const int burst = std::min(o.idle, 64);
  const auto connectStart = Clock::now();
  const auto connectEnd = connectStart + std::chrono::seconds(180);
  while (static_cast<int>(clients.size()) < o.idle && Clock::now() < connectEnd &&
         connectFailures < 100) {
    try {
      const auto start = Clock::now();
      clients.push_back(FrameClient::Connect("127.0.0.1", port));
      if (static_cast<int>(clients.size()) <= burst) {
        burstMs.push_back(MillisBetween(start, Clock::now()));
      } else if (clients.size() % 8 == 0 &&
                 !Heartbeat(clients.back(), Clock::now() + std::chrono::seconds(30))) {
        throw std::runtime_error("no heartbeat reply while connecting");
      }
    } catch (const std::exception& e) {
      if (firstFailure.empty()) firstFailure = e.what();
      ++connectFailures;
    }
  }
  const double connectSeconds = SecondsBetween(connectStart, Clock::now());
  const long retried = std::count_if(burstMs.begin(), burstMs.end(), [](double ms) {
    return ms >= 900;  // TCP's first SYN retry comes after one second
  });
  // Give the last connection threads time to start and settle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcMemory connected = ReadProcMemory(server.pid());

  std::cout << "(a) one heartbeat on each connection..." << std::endl;
  std::vector<double> rtts;
  rtts.reserve(clients.size());
  int unanswered = 0;
  const auto beatStart = Clock::now();
  const auto beatEnd = beatStart + std::chrono::seconds(240);
  for (FrameClient& client : clients) {
    if (Clock::now() >= beatEnd) {
      ++unanswered;
      continue;
    }
    try {
      auto rtt = Heartbeat(client, Clock::now() + std::chrono::seconds(10));
      if (rtt) {
        rtts.push_back(*rtt);
      } else {
        ++unanswered;
      }
    } catch (const std::exception&) {
      ++unanswered;
    }
  }
  const double beatSeconds = SecondsBetween(beatStart, Clock::now());
  const ProcMemory afterBeats = ReadProcMemory(server.pid());
  const Summary beats = Summarize(rtts);

  std::cout << "(a) stopping the server with every client still connected..." << std::endl;
  const std::size_t made = clients.size();
  ChildProcess::StopResult stop = server.Stop(std::chrono::seconds(60));
  clients.clear();

  const long n = std::max<long>(1, static_cast<long>(rtts.size()));
  const double perConnConnected = double(connected.rssKiB - idle.rssKiB) / n;
  const double perConnBeats = double(afterBeats.rssKiB - idle.rssKiB) / n;

  Table table("(a) " + std::to_string(o.idle) + " idle connections, connection thread stack " +
              std::to_string(o.stack / 1024) + " KiB (" +
              std::to_string(std::thread::hardware_concurrency()) + " cores)");
  table.Row("connections made", std::to_string(made), std::to_string(o.idle));
  table.Row("connect failures", std::to_string(connectFailures), "0");
  table.Row("time to connect all (after the burst: paced)", Fixed(connectSeconds, 2) + " s");
  table.Row("burst of " + std::to_string(burstMs.size()) +
                " back-to-back connects: waited for a SYN retry (>= 0.9 s)",
            std::to_string(retried), "0");
  table.Row("server threads with all connected", std::to_string(connected.threads));
  table.Row("heartbeats answered", std::to_string(rtts.size()), std::to_string(o.idle));
  table.Row(
      "heartbeat p50 / p99 / max (one at a time, all connected)",
      Fixed(beats.p50, 3) + " / " + Fixed(beats.p99, 3) + " / " + Fixed(beats.max, 3) + " ms");
  table.Row("time for all heartbeats", Fixed(beatSeconds, 2) + " s");
  table.Row("server idle VmRSS", KiB(idle.rssKiB));
  table.Row("server VmRSS, all connected", KiB(connected.rssKiB));
  table.Row("server VmRSS, after every heartbeat", KiB(afterBeats.rssKiB));
  table.Row("memory per connection, connected", Fixed(perConnConnected, 1) + " KiB", "< 32 KiB");
  table.Row("memory per connection, after heartbeats", Fixed(perConnBeats, 1) + " KiB", "< 32 KiB");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (did not stop: killed)"));
  if (!firstFailure.empty()) table.Note("first connect failure: " + firstFailure);
  table.Note("VmRSS is the server's user-space memory; kernel socket buffers are not in it.");
  table.Print();
}

// Ten logged-in clients, each chatting to the next every 100 ms on its own thread, filing every
// chat's latency under the phase in which it was sent.
class ChatRing {
 public:
  explicit ChatRing(uint16_t port) {
    for (int i = 0; i < kChatClients; ++i) {
      FrameClient client = ConnectAccepted(port);
      const std::string name = ChatName(i);
      if (!Login(client, name, "pw-" + name, Clock::now() + std::chrono::seconds(30))) {
        throw std::runtime_error("login of " + name + " refused or unanswered");
      }
      clients_.push_back(std::move(client));
    }
  }
  ~ChatRing() { Stop(); }

  void Start() {
    for (int i = 0; i < kChatClients; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  void SetPhase(int phase) { phase_ = phase; }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<double> Latencies(int phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_[phase];
  }
  int errors() const { return errors_; }

 private:
  void Loop(int i) {
    FrameClient& client = clients_[i];
    const std::string me = ChatName(i);
    const std::string next = ChatName((i + 1) % kChatClients);
    const auto end = Clock::now() + std::chrono::minutes(5);
    // Spread the clients' sends over the interval.
    auto nextSend = Clock::now() + kChatInterval * i / kChatClients;
    try {
      while (!stop_ && Clock::now() < end) {
        if (Clock::now() >= nextSend) {
          SendChat(client, me, next,
                   std::to_string(phase_.load()) + " " + std::to_string(NowNanos()));
          nextSend += kChatInterval;
          if (nextSend < Clock::now()) nextSend = Clock::now() + kChatInterval;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now());
        auto frame = client.Receive(std::max(left, std::chrono::milliseconds(2)));
        if (!frame || frame->kind() != "chat") continue;
        Lines lines = frame->lines();
        if (lines.size() < 3 || lines[0] == me) continue;  // the echo of an own chat
        const int64_t now = NowNanos();
        int phase = 0;
        long long sent = 0;
        if (std::sscanf(lines[2].c_str(), "%d %lld", &phase, &sent) != 2) continue;
        if (phase < 0 || phase > 2) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_[phase].push_back((now - sent) / 1e6);
      }
    } catch (const std::exception& e) {
      ++errors_;
      std::cerr << me << ": " << e.what() << "\n";
    }
  }

  std::vector<FrameClient> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0};
  std::atomic<int> errors_{0};
  std::mutex mutex_;
  std::vector<double> latencies_[3];
};

void RunSlow(const Options& o, rlim_t fileLimit) {
  TempFolder folder("framechat-bench-slow");
  {
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 0; i < kChatClients; ++i) {
      accounts.push_back({ChatName(i), "pw-" + ChatName(i)});
    }
    WriteAccountsFile(folder.path(), accounts);
  }
  // Every frame the server handles writes files: earlier dirty pages flushing meanwhile would
  // land in one phase and not the other.
  ::sync();
  const uint16_t port = FreeLoopbackPort();
  ChildProcess server = StartBenchServer({folder.path(), port, o.stack, fileLimit});

  ChatRing ring(port);
  ring.Start();
  std::cout << "(b) chats without slow senders..." << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(5));  // warm-up, phase 0
  ring.SetPhase(1);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ring.SetPhase(0);

  std::cout << "(b) " << o.slow << " slow senders for " << o.slowSeconds << " s..." << std::endl;
  std::vector<FrameClient> slow;
  int slowFailures = 0;
  for (int i = 0; i < o.slow && slowFailures < 100; ++i) {
    try {
      slow.push_back(ConnectAccepted(port));
    } catch (const std::exception&) {
      ++slowFailures;
    }
  }
  const ProcMemory withSlow = ReadProcMemory(server.pid());
  ring.SetPhase(2);
  // One byte a second of a header that never ends within the run.
  const std::string header = "slow-upload.txt|0|slow|server|xintiao\r\n";
  int sendFailures = 0;
  auto tick = Clock::now();
  for (int second = 0; second < o.slowSeconds; ++second) {
    const char byte = header[static_cast<std::size_t>(second) % header.size()];
    for (FrameClient& c : slow) {
      try {
        c.SendRaw(std::string_view(&byte, 1));
      } catch (const std::exception&) {
        ++sendFailures;
      }
    }
    tick += std::chrono::seconds(1);
    std::this_thread::sleep_until(tick);
  }
  ring.SetPhase(0);
  ring.Stop();
  std::cout << "(b) stopping the server with every client still connected..." << std::endl;
  const std::size_t slowMade = slow.size();
  ChildProcess::StopResult stop = server.Stop(std::chrono::seconds(120));
  slow.clear();

  const Summary base = Summarize(ring.Latencies(1));
  const Summary loaded = Summarize(ring.Latencies(2));
  Table table("(b) " + std::to_string(o.slow) + " slow senders (1 header byte/s each) beside " +
              std::to_string(kChatClients) + " clients chatting one-to-one every " +
              std::to_string(kChatInterval.count()) + " ms");
  table.Row("slow connections made", std::to_string(slowMade), std::to_string(o.slow));
  table.Row("slow bytes that could not be sent", std::to_string(sendFailures), "0");
  table.Row("server threads with the slow senders", std::to_string(withSlow.threads));
  table.Row("chats without slow senders", std::to_string(base.count));
  table.Row("  p50 / p99 / max",
            Fixed(base.p50, 3) + " / " + Fixed(base.p99, 3) + " / " + Fixed(base.max, 3) + " ms");
  table.Row("chats with slow senders", std::to_string(loaded.count));
  table.Row("  p50 / p99 / max", Fixed(loaded.p50, 3) + " / " + Fixed(loaded.p99, 3) + " / " +
                                     Fixed(loaded.max, 3) + " ms");
  table.Row("p99 with / p99 without", base.p99 > 0 ? Fixed(loaded.p99 / base.p99, 2) : "-", "<= 2");
  table.Row("chat client errors", std::to_string(ring.errors()), "0");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (did not stop: killed)"));
  table.Note("Latency: from a chat's send to its arrival at the recipient, echoes not counted.");
  table.Print();
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  framechat::bench::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::atol(argv[i + 1]);
    if (flag == "--idle") o.idle = static_cast<int>(value);
    if (flag == "--slow") o.slow = static_cast<int>(value);
    if (flag == "--slow-seconds") o.slowSeconds = static_cast<int>(value);
    if (flag == "--stack") o.stack = static_cast<std::size_t>(value);
  }
  if (o.idle < 1 || o.idle > 50000 || o.slow < 0 || o.slow > 20000 || o.slowSeconds < 1 ||
      o.slowSeconds > 300 || o.stack < 16 * 1024) {
    std::cerr << "usage: framechat-bench-load [--idle 1..50000] [--slow 0..20000] "
                 "[--slow-seconds 1..300] [--stack BYTES >= 16384]\n";
    return 2;
  }
  try {
    const rlim_t want = static_cast<rlim_t>(std::max(o.idle, o.slow)) + 4096;
    const rlim_t files = framechat::bench::RaiseFileLimit(std::max<rlim_t>(want, 65536));
    std::cout << "RLIMIT_NOFILE " << files << " here and for the server" << std::endl;
    // (b) first: the aftermath of (a), thousands of sockets and files torn down, would
    // otherwise fall into its baseline.
    framechat::bench::RunSlow(o, files);
    framechat::bench::RunIdle(o, files);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-load: " << e.what() << "\n";
    return 1;
  }
}
