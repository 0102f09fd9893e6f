// The scenarios that measure framechat alone: one large upload, a login flood, attacks on the
// login throttle beside a victim, and attacks on the server's resources.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "accounts/limits.h"
#include "accounts/password_hash.h"
#include "bench/bench_support.h"
#include "bench/compare.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat::bench {

using namespace std::chrono_literals;

// One large upload: the body is generated chunk by chunk and never held whole. A heartbeat sent
// right after the body marks the end: the server handles a connection's frames in order, so
// its reply means the upload is stored.

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kStampEvery = 4096;
constexpr const char* kUploadName = "bench-upload.bin";

// The chunk's number stamped into every 4 KiB, so that no two chunks are equal and the stored
// file can be checked at any block.
void StampChunk(std::string& chunk, uint64_t number) {
  for (std::size_t at = 0; at + sizeof number <= chunk.size(); at += kStampEvery) {
    std::memcpy(chunk.data() + at, &number, sizeof number);
  }
}

// True when the stamps of the first and the last chunk are where they were sent.
bool StampsMatch(const std::filesystem::path& file, uint64_t chunks) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (uint64_t number : {uint64_t{0}, chunks - 1}) {
    uint64_t got = ~number;
    off_t at = static_cast<off_t>(number * kChunk + kChunk - kStampEvery);
    ok = ok && ::pread(fd, &got, sizeof got, at) == sizeof got && got == number;
  }
  ::close(fd);
  return ok;
}

}  // namespace

void Upload(const Context& ctx) {
  const int mib = ctx.options.uploadMiB;
  const uint64_t chunks = static_cast<uint64_t>(mib);
  const uint64_t bytes = chunks * kChunk;
  FreshServer server("framechat-bench-upload");
  const ProcMemory idle = ReadProcMemory(server.pid());

  FrameClient client = FrameClient::Connect("127.0.0.1", server.port());
  std::string chunk(kChunk, 'u');
  const auto start = Clock::now();
  client.SendRaw(
      BuildHeaderLine({.fileName = kUploadName, .from = "bench", .to = "server", .kind = "file"},
                      static_cast<int64_t>(bytes)));
  for (uint64_t n = 0; n < chunks; ++n) {
    StampChunk(chunk, n);
    client.SendRaw(chunk);
  }
  const auto sent = Clock::now();
  // Generous: the bound only keeps a stuck server from hanging the benchmark.
  auto ack = Heartbeat(client, Clock::now() + std::chrono::seconds(300));
  const auto stored = Clock::now();
  const ProcMemory after = ReadProcMemory(server.pid());

  std::error_code ec;
  const auto file = server.folder() / kUploadName;
  const uint64_t size = std::filesystem::file_size(file, ec);
  const bool sizeOk = !ec && size == bytes;
  const bool stampsOk = sizeOk && StampsMatch(file, chunks);
  client.Close();
  ChildProcess::Stopped stop = server.Stop();

  const double seconds = SecondsBetween(start, stored);
  const double mbps = static_cast<double>(bytes) / 1e6 / seconds;
  const double peakMiB = static_cast<double>(after.hwmKiB - idle.rssKiB) / 1024.0;

  Table table("Upload of " + std::to_string(mib) + " MiB over loopback (kind \"file\", " +
              std::to_string(std::thread::hardware_concurrency()) + " cores)");
  table.Row("body bytes", std::to_string(bytes));
  table.Row("time until stored (heartbeat reply)", Fixed(seconds, 3) + " s");
  table.Row("time until last byte sent", Fixed(SecondsBetween(start, sent), 3) + " s");
  table.Row("throughput", Fixed(mbps, 0) + " MB/s");
  table.Row("throughput", Fixed(mbps / 1000.0, 2) + " GB/s", ">= 1 GB/s");
  table.Row("server idle VmRSS", Fixed(idle.rssKiB / 1024.0, 1) + " MiB");
  table.Row("server VmHWM after upload", Fixed(after.hwmKiB / 1024.0, 1) + " MiB");
  table.Row("server peak above idle (VmHWM - idle VmRSS)", Fixed(peakMiB, 1) + " MiB", "< 64 MiB");
  table.Row("stored file size",
            sizeOk ? "ok (" + std::to_string(size) + ")" : "WRONG (" + std::to_string(size) + ")");
  table.Row("stored content (first/last chunk stamps)", stampsOk ? "ok" : "WRONG");
  table.Row("heartbeat after upload answered", ack ? "yes" : "NO");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (killed)"));
  table.Print();
}

namespace {

// Runs each(i) for i in 0..n-1, each on a thread of its own, and waits for them all.
void OnThreads(int n, const std::function<void(int)>& each) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(each, i);
  for (auto& t : threads) t.join();
}

// Hashes a second in this process from `threads` threads hashing for span: what hashing alone
// allows, since Argon2id's memory traffic need not scale with the cores.
double HashesPerSecond(unsigned threads, std::chrono::milliseconds span) {
  std::atomic<int> hashed{0};
  const auto start = Clock::now();
  OnThreads(static_cast<int>(threads), [&](int) {
    for (; Clock::now() - start < span; ++hashed) (void)HashPassword("measure");
  });
  return hashed / SecondsBetween(start, Clock::now());
}

std::string Numbered(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%05d", prefix, i);
  return text;
}

std::string Millis(const Summary& s, std::initializer_list<double Summary::*> figures) {
  std::string text;
  for (auto figure : figures) text += (text.empty() ? "" : " / ") + Fixed(s.*figure, 2);
  return text + " ms (" + std::to_string(s.count) + ")";
}

// Every client's share of the new accounts, one request after another, registrations or logins,
// counted into ok and failed; the seconds until the last client is done. Every login pushes the
// name list to every connection, so after its logins a client keeps reading until the last is
// done.
double Requests(std::vector<FrameClient>& clients, int accounts, bool login, std::atomic<int>& ok,
                std::atomic<int>& failed) {
  const int n = static_cast<int>(clients.size());
  std::atomic<int> left{n};
  std::atomic<int64_t> endNs{0};
  const int64_t startNs = NowNanos();
  OnThreads(n, [&](int c) {
    try {
      for (int i = c; i < accounts; i += n) {
        const std::string name = Numbered("new", i);
        ++((login ? Login : Register)(clients[c], name, "pw-" + name, Clock::now() + 60s) ? ok
                                                                                          : failed);
      }
    } catch (const std::exception& e) {
      ++failed;
      std::cerr << "client " << c << ": " << e.what() << "\n";
    }
    if (--left == 0) endNs = NowNanos();
    try {
      while (login && left > 0) clients[c].Receive(50ms);
    } catch (const std::exception&) {
    }
  });
  return (endNs - startNs) / 1e9;
}

std::vector<FrameClient> Clients(const FreshServer& server, int n) {
  std::vector<FrameClient> clients;
  for (int c = 0; c < n; ++c) clients.push_back(ConnectAccepted(server.port()));
  return clients;
}

}  // namespace

// Registrations, then logins, against a server that already holds many accounts, with a
// heartbeat every 10 ms from another client to show how long others wait meanwhile; then the
// registrations again on a server without the per-address limit.
void LoginFlood(const Context& ctx) {
  const Options& o = ctx.options;
  // A connection speaks for a bounded number of accounts: enough clients that each registers
  // and logs in no more than that.
  const int perClient = static_cast<int>(limits::kMaxBoundAccountsPerConnection);
  const int clientCount = std::max(o.loginClients, (o.accounts + perClient - 1) / perClient);
  const unsigned cores = std::thread::hardware_concurrency();
  std::cout << "Measuring HashPassword in this process..." << std::endl;
  HashPassword("warm-up");
  const double hashMs = 1000.0 / HashesPerSecond(1, 1s);
  const double goalPerSecond = 0.8 * cores / (hashMs / 1000.0);
  const double parallelHashes = HashesPerSecond(cores, 3s);
  // What hashing allows the server: its slots, each one hash after another.
  const unsigned slots = PasswordHashSlots().count();
  const double slotHashes = HashesPerSecond(slots, 3s);

  Accounts preloaded;
  for (int i = 0; i < o.preload; ++i)
    preloaded.push_back({Numbered("pre", i), "pw-" + Numbered("pre", i)});
  FreshServer server("framechat-bench-login", {}, preloaded);
  const ProcMemory idle = ReadProcMemory(server.pid());
  FrameClient beat = ConnectAccepted(server.port());
  Probe probe(10ms, [&beat] { return Heartbeat(beat, Clock::now() + 30s); });
  std::vector<FrameClient> clients = Clients(server, clientCount);
  std::atomic<int> registered{0}, refused{0}, loggedIn{0}, failures{0};
  probe.Start();
  std::this_thread::sleep_for(300ms);  // a few quiet heartbeats first
  probe.SetPhase(1);
  const double regSeconds = Requests(clients, o.accounts, false, registered, refused);
  const ProcMemory afterRegister = ReadProcMemory(server.pid());
  probe.SetPhase(2);
  const double loginSeconds = Requests(clients, o.accounts, true, loggedIn, failures);
  probe.Stop();
  const ProcMemory peak = ReadProcMemory(server.pid());
  for (auto& c : clients) c.Close();
  ChildProcess::Stopped stop = server.Stop(60s);

  BenchServerOptions noLimit;
  noLimit.registrationsPerMinute = 0;
  FreshServer unlimited("framechat-bench-login", noLimit, preloaded);
  std::vector<FrameClient> others = Clients(unlimited, clientCount);
  std::atomic<int> unlimitedOk{0}, unlimitedRefused{0};
  const double unlimitedSeconds =
      Requests(others, o.accounts, false, unlimitedOk, unlimitedRefused);

  const Summary quiet = Summarize(probe.Times(0));
  const Summary duringReg = Summarize(probe.Times(1));
  const Summary duringLogin = Summarize(probe.Times(2));
  std::vector<double> flood = probe.Times(1);
  for (double v : probe.Times(2)) flood.push_back(v);
  const Summary duringFlood = Summarize(flood);

  Table table("Login flood: " + std::to_string(clientCount) + " clients, " +
              std::to_string(o.accounts) + " new accounts, " + std::to_string(o.preload) +
              " preloaded (" + std::to_string(cores) + " cores)");
  table.Row("one HashPassword in-process (mean over 1 s)", Fixed(hashMs, 1) + " ms");
  table.Row("hashes/s in-process, " + std::to_string(cores) + " threads", Fixed(parallelHashes, 1),
            "(ceiling for both rates here)");
  table.Row("hashes/s in-process, " + std::to_string(slots) + " threads (the server's slots)",
            Fixed(slotHashes, 1));
  table.Row("registrations",
            std::to_string(registered.load()) + " in " + Fixed(regSeconds, 2) + " s");
  table.Row("registrations/s", Fixed(o.accounts / regSeconds, 1),
            ">= " + Fixed(goalPerSecond, 0) + " (0.8*cores/hash)");
  table.Row("registrations/s without the per-address limit",
            Fixed(unlimitedOk / unlimitedSeconds, 1), "as with it");
  table.Row("registrations accepted / refused, default limit / no limit",
            std::to_string(registered.load()) + " / " + std::to_string(refused.load()) + "; " +
                std::to_string(unlimitedOk.load()) + " / " +
                std::to_string(unlimitedRefused.load()),
            "all accepted");
  table.Row("logins", std::to_string(loggedIn.load()) + " in " + Fixed(loginSeconds, 2) + " s");
  table.Row("logins/s", Fixed(o.accounts / loginSeconds, 1),
            ">= " + Fixed(goalPerSecond, 0) + " (0.8*cores/hash)");
  table.Row("failed logins", std::to_string(failures.load()), "0");
  table.Row("server idle VmRSS", Fixed(idle.rssKiB / 1024.0, 1) + " MiB");
  table.Row("server VmRSS / VmHWM after registrations",
            Fixed(afterRegister.rssKiB / 1024.0, 1) + " / " +
                Fixed(afterRegister.hwmKiB / 1024.0, 1) + " MiB");
  table.Row("server VmRSS / VmHWM after logins",
            Fixed(peak.rssKiB / 1024.0, 1) + " / " + Fixed(peak.hwmKiB / 1024.0, 1) + " MiB");
  const double hashBudgetMiB = cores * kPasswordHashParams.memLimitBytes / 1048576.0;
  table.Row("server peak above idle (VmHWM - idle VmRSS)",
            Fixed((peak.hwmKiB - idle.rssKiB) / 1024.0, 1) + " MiB",
            "~ " + Fixed(hashBudgetMiB, 0) + " MiB (hash slots x 19 MiB)");
  table.Row("heartbeat quiet p50 / p99", Millis(quiet, {&Summary::p50, &Summary::p99}));
  table.Row("heartbeat during registrations p99 / max",
            Millis(duringReg, {&Summary::p99, &Summary::max}), "p99 < 50 ms");
  table.Row("heartbeat during logins p99 / max",
            Millis(duringLogin, {&Summary::p99, &Summary::max}), "p99 < 50 ms");
  table.Row("heartbeat during the whole flood p50 / p99 / max",
            Millis(duringFlood, {&Summary::p50, &Summary::p99, &Summary::max}), "p99 < 50 ms");
  table.Row("heartbeats unanswered within 30 s", std::to_string(probe.lost()), "0");
  table.Row("server stop after SIGTERM",
            Fixed(stop.seconds, 2) + " s" + (stop.exited ? "" : " (killed)"));
  table.Note("Heartbeats go out every 10 ms, or at once after a reply later than that.");
  table.Note("Goal rate: 0.8 * cores / (one hash) assumes hashing scales with the cores; the");
  table.Note("  in-process row above shows how far it does on this machine.");
  table.Note("Default limit " + std::to_string(limits::kRegistrationsPerMinute) +
             " registrations per address and minute, a minute's worth at once.");
  table.Print();
}

// Attacks on the login throttle, each against a fresh server, with a victim beside the attacker:
// another account, the same address (127.0.0.1). The victim opens a fresh connection every
// 250 ms and logs in to her own account; her reply times are the figures that matter.

namespace {

// The victim's account, the guessed target and the attacker's own.
const Accounts kThrottleAccounts = {
    {"victim", "victim-pw"}, {"target", "target-pw"}, {"looper", "looper-pw"}};

const FrameFields kWrongLogin = {
    .fileName = "denglu.txt", .from = "g", .to = "server", .kind = "denglu"};

const FrameFields kHeartbeat = {.fileName = "x.txt", .from = "a", .to = "b", .kind = "xintiao"};

bool LoginRefused(const Frame& f) { return f.kind() == "dengluno"; }

// One attack under way: what its threads count, and where they aim.
struct Attack {
  uint16_t port;
  int window;  // guesses in flight on each connection
  const std::atomic<bool>& running;
  std::atomic<int64_t> count{0}, other{0};
  std::atomic<int> next{0};
};

// A kind of attacker: its threads (0: --guess-connections), what each does while the attack
// runs, and the attacker's cell from its count's rate over the whole attack and its second half.
struct Attacker {
  const char* what;
  int threads;
  int window;
  void (*attack)(Attack&);
  std::string (*outcome)(const Attack&, double rate, double lastHalfRate);
  const char* goal;
};

// Wrong passwords for target on a connection of its own, the window in flight.
void Guessing(Attack& a) {
  try {
    FrameClient c = ConnectAccepted(a.port);
    for (int w = 0; w < a.window; ++w) c.SendLines(kWrongLogin, {"target", "guess"});
    while (a.running && WaitForFrame(c, LoginRefused, Clock::now() + 5s)) {
      ++a.count;
      c.SendLines(kWrongLogin, {"target", "guess"});
    }
  } catch (const std::exception&) {
  }
}

std::string Guesses(const Attack&, double rate, double lastHalf) {
  return Fixed(rate, 1) + " guesses answered/s, " + Fixed(lastHalf, 1) + " in the second half";
}

const std::string& WrongLoginBytes() {
  static const std::string bytes = BuildFrame(kWrongLogin, EncodeExchangeFile({"target", "wrong"}));
  return bytes;
}

const Attacker kAttackers[] = {
    {"1 connection guessing, 4 in flight", 1, 4, Guessing, Guesses, "a few a second at most"},
    {"connections guessing, 4 in flight each", 0, 4, Guessing, Guesses, "slowed down"},
    {"20 connections guessing, one at a time", 20, 1, Guessing, Guesses, "slowed down"},
    {"connect, one wrong login, hang up: 1000 times at 200/s", 4, 1,
     [](Attack& a) {
       for (auto next = Clock::now(); a.running && a.count < 1000;
            std::this_thread::sleep_until(next)) {
         next += 20ms;  // 4 threads: 200 a second
         const Fd fd = RawConnect(a.port, {.source = "127.0.0.1"});
         if (fd && SendAll(fd.get(), WrongLoginBytes())) ++a.count;
       }
     },
     [](const Attack& a, double, double) { return std::to_string(a.count) + " attempts sent"; },
     ""},
    {"40 wrong logins at once, every 2 s", 1, 1,
     [](Attack& a) {
       std::vector<FrameClient> clients;
       for (int i = 0; i < 40; ++i) clients.push_back(ConnectAccepted(a.port));
       while (a.running) {
         const auto start = Clock::now();
         for (auto& c : clients) c.SendLines(kWrongLogin, {"target", "wrong"});
         ++a.count;
         for (auto& c : clients) {
           if (WaitForFrame(c, LoginRefused, start + 2s) && Clock::now() - start < 1s) ++a.other;
         }
         std::this_thread::sleep_until(start + 2s);
       }
     },
     [](const Attack& a, double, double) {
       return std::to_string(a.count) + " bursts, " + std::to_string(a.other) +
              " wrong logins answered within 1 s of theirs";
     },
     "a few per burst"},
    {"50 connections logging in to one own account in a loop", 50, 1,
     [](Attack& a) {
       try {
         FrameClient c = ConnectAccepted(a.port);
         while (a.running) a.count += Login(c, "looper", "looper-pw", Clock::now() + 10s);
       } catch (const std::exception&) {
       }
     },
     [](const Attack&, double rate, double) { return Fixed(rate, 1) + " logins/s"; }, "throttled"},
    {"wrong logins from 200 rotating addresses, a fresh connection each", 8, 1,
     [](Attack& a) {
       while (a.running) {
         const std::string source = "127.0.0." + std::to_string(2 + a.next++ % 200);
         const Fd fd = RawConnect(a.port, {.source = source.c_str()});
         if (fd && SendAll(fd.get(), WrongLoginBytes()) && ReadUntil(fd.get(), "dengluno")) {
           ++a.count;
         }
       }
     },
     Guesses, "(per address and account: not slowed)"},
};

// The reply time of one failed login on the server: a server that hides which names exist
// answers a wrong password and an unknown name alike.
std::string FailedLoginMillis(uint16_t port, const char* name) {
  FrameClient c = ConnectAccepted(port);
  const auto start = Clock::now();
  Login(c, name, "not-the-password", Clock::now() + 30s);
  return Fixed(MillisBetween(start, Clock::now()), 2) + " ms";
}

}  // namespace

void BesideVictim(const Context& ctx) {
  const Options& o = ctx.options;
  const auto seconds = std::chrono::seconds(o.throttleSeconds);
  Table table(
      "Attacks on the login throttle at the victim's address, " +
          std::to_string(o.throttleSeconds) + " s each, a fresh server each",
      {"attack", "victim's login p50 / max", "victim's logins done / refused", "attacker", "goal"});
  BenchServerOptions options;
  options.fileLimit = 20000;
  for (const Attacker& kind : kAttackers) {
    const int threads = kind.threads > 0 ? kind.threads : o.guessConnections;
    const std::string what = (kind.threads > 0 ? "" : std::to_string(threads) + " ") + kind.what;
    std::cout << what << "..." << std::endl;
    FreshServer server("framechat-bench-throttle", options, kThrottleAccounts);
    const uint16_t port = server.port();
    Probe victim(250ms, [port]() -> std::optional<double> {
      FrameClient c = FrameClient::Connect("127.0.0.1", port);
      const auto start = Clock::now();
      if (!Login(c, "victim", "victim-pw", Clock::now() + 60s)) return std::nullopt;
      return MillisBetween(start, Clock::now());
    });
    std::atomic<bool> running{true};
    Attack a{port, kind.window, running};
    std::thread attackers([&] { OnThreads(threads, [&](int) { kind.attack(a); }); });
    std::this_thread::sleep_for(500ms);  // the attack is under way before the victim comes
    victim.Start();
    const auto start = Clock::now();
    const int64_t first = a.count;
    std::this_thread::sleep_until(start + seconds / 2);
    const int64_t half = a.count;
    std::this_thread::sleep_until(start + seconds);
    const double rate = (a.count - first) / SecondsBetween(start, Clock::now());
    const double lastHalf = (a.count - half) / SecondsBetween(start + seconds / 2, Clock::now());
    running = false;
    victim.Stop();
    attackers.join();
    const Summary times = Summarize(victim.Times(0));
    table.Row({what, Fixed(times.p50, 1) + " / " + Fixed(times.max, 1) + " ms",
               std::to_string(times.count) + " / " + std::to_string(victim.lost()),
               kind.outcome(a, rate, lastHalf) + "; " +
                   std::to_string(ReadProcMemory(server.pid()).threads) + " server threads",
               kind.goal});
  }
  FreshServer server("framechat-bench-throttle", {}, kThrottleAccounts);
  table.Row({"first wrong password: reply time", "", "", FailedLoginMillis(server.port(), "victim"),
             "the same as below"});
  table.Row({"first unknown name: reply time", "", "",
             FailedLoginMillis(server.port(), "nobody-here"), "the same as above"});
  table.Note("goal for the victim: logins within 2000 ms, none refused");
  table.Print();
}

// Attacks on the server's resources, each against a fresh server, and what they cost it: peak
// memory against the clients' memory budget, who keeps a connection, name list pushes and
// refused clients under churn, an address that tries to take every descriptor, and the time
// from SIGTERM to exit under each. --scale multiplies the numbers of clients.

namespace {

int Scaled(const Options& o, int n) {
  return std::max(1, static_cast<int>(std::lround(n * o.scale)));
}

// A fresh server with accounts and an event log, and the highest resident memory seen while it
// runs.
class Attacked {
 public:
  Attacked(const Accounts& accounts, BenchServerOptions options, rlim_t fileLimit = 0)
      : server_("framechat-attack", WithLog(std::move(options), fileLimit), accounts),
        baseKiB_(ReadProcMemory(server_.pid()).rssKiB),
        memory_(20ms, [pid = server_.pid()]() -> std::optional<double> {
          return ReadProcMemory(pid).rssKiB;
        }) {
    memory_.Start();
  }

  uint16_t port() const { return server_.port(); }
  // Peak resident memory above what the idle server held.
  std::string Peak() {
    const std::vector<double> rss = memory_.Times(0);
    const double peak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
    return Fixed((peak - baseKiB_) / 1024.0, 0) + " MiB peak";
  }
  std::string StopTime() {
    memory_.Stop();
    return Fixed(server_.Stop().seconds, 2) + " s";
  }
  // How the server's connections ended, and the budget's own peak, from its event log.
  std::string Closes() const {
    std::ifstream in(server_.options().eventLog);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::string text;
    for (const char* reason : {"client memory budget", "queue over its limit", "stalled output",
                               "frame too slow", "made room"}) {
      long n = 0;
      const std::string needle = std::string(": ") + reason + "\n";
      for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++n;
      if (n > 0) text += std::to_string(n) + " " + reason + "; ";
    }
    const std::size_t peak = log.find("client memory peak ");
    if (peak != std::string::npos) {
      const double bytes = std::strtod(log.c_str() + peak + 19, nullptr);
      text += "counted peak " + Fixed(bytes / 1048576.0, 0) + " MiB";
    }
    return text;
  }

 private:
  static BenchServerOptions WithLog(BenchServerOptions options, rlim_t fileLimit) {
    options.fileLimit = fileLimit;
    options.eventLog = "events.log";
    return options;
  }

  FreshServer server_;
  const long baseKiB_;
  Probe memory_;  // the server's resident memory every 20 ms
};

// Logs names in on connections of their own, several at once (logins hash their password).
std::vector<FrameClient> LogIn(uint16_t port, const std::vector<std::string>& names) {
  std::vector<FrameClient> clients(names.size());
  std::atomic<std::size_t> next{0};
  OnThreads(8, [&](int) {
    for (std::size_t i; (i = next++) < names.size();) {
      clients[i] = FrameClient::Connect("127.0.0.1", port);
      Login(clients[i], names[i], "pw", Clock::now() + 120s);
    }
  });
  return clients;
}

Accounts WithPassword(const std::vector<std::string>& names) {
  Accounts accounts;
  for (const auto& n : names) accounts.emplace_back(n, "pw");
  return accounts;
}

// Connects, sends a heartbeat and waits up to 5 s for the first byte of its reply.
bool Served(uint16_t port, const char* source) {
  const Fd fd = RawConnect(port, {.source = source});
  if (!fd || !SendAll(fd.get(), BuildHeaderLine(kHeartbeat, 0))) return false;
  pollfd p{fd.get(), POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 5000) == 1 && ::recv(fd.get(), &byte, 1, 0) == 1;
}

void AttackRow(const Options& o, std::vector<std::string> cells) {
  Table table("attack on a fresh server",
              {"attack", "server memory", "budget", "outcome", "SIGTERM to exit"});
  table.Row(std::move(cells));
  table.Note("scale " + Fixed(o.scale, 2) + ", " + Fixed(o.attackSeconds, 0) +
             " s; memory is resident memory above the idle server's; goals: memory under the "
             "budget, the slower readers kept, no list pushes and no refusal under churn, the "
             "other address served, exit within 5 s");
  table.Print();
}

std::chrono::duration<double> AttackTime(const Options& o) {
  return std::chrono::duration<double>(o.attackSeconds);
}

// Readers at 3 KB/s of distinct 1 MiB chats from senders as fast as the server reads, the
// budget alone against them (as if every sender kept under its flood rate).
void SlowReaders(const Options& o, BenchServerOptions server) {
  const int readers = Scaled(o, 500);
  const int senders = std::max(1, readers / 25);
  std::vector<std::string> names;
  for (int i = 0; i < readers; ++i) names.push_back("r" + std::to_string(i));
  for (int i = 0; i < senders; ++i) names.push_back("s" + std::to_string(i));
  server.floodRate = 0;
  Attacked attacked(WithPassword(names), server);
  auto clients = LogIn(attacked.port(), names);
  std::atomic<bool> stop{false};
  std::thread sending([&] {
    OnThreads(senders, [&](int s) {
      FrameClient& me = clients[static_cast<std::size_t>(readers + s)];
      std::thread drain([&] {
        while (!stop) {
          pollfd p{me.fd(), POLLIN, 0};
          ::poll(&p, 1, 50);
          if (!Drain(me.fd(), 1 << 24)) break;
        }
      });
      for (int k = 0; !stop; ++k) {
        const int r = (s + k * senders) % readers;
        // Distinct text for each: nothing is shared between the queues.
        std::string text(1024 * 1024 - 200, static_cast<char>('a' + k % 26));
        if (!SendAll(me.fd(), ChatFrame("s" + std::to_string(s), "r" + std::to_string(r), text)))
          break;
      }
      drain.join();
    });
  });
  // Every reader takes 3 KB a second.
  std::vector<bool> open(static_cast<std::size_t>(readers), true);
  for (const auto end = Clock::now() + AttackTime(o); Clock::now() < end;) {
    for (int r = 0; r < readers; ++r) {
      if (open[r]) open[r] = Drain(clients[r].fd(), 300);
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (int s = 0; s < senders; ++s) ::shutdown(clients[readers + s].fd(), SHUT_RDWR);
  sending.join();
  const std::string stopTime = attacked.StopTime();
  AttackRow(o,
            {std::to_string(readers) + " readers at 3 KB/s, distinct 1 MiB chats", attacked.Peak(),
             std::to_string(o.budgetMiB) + " MiB", attacked.Closes(), stopTime});
}

// Almost complete 1 MiB bodies, then a byte of each now and then, never the last ones.
void TrickledBodies(const Options& o, const BenchServerOptions& server) {
  const int bodies = Scaled(o, 3000);
  RaiseFileLimit(static_cast<rlim_t>(bodies) + 1000);
  Attacked attacked({}, server, static_cast<rlim_t>(bodies) * 2 + 1000);
  const std::size_t size = 1024 * 1024;
  const std::string almost =
      BuildHeaderLine(kHeartbeat, static_cast<int64_t>(size)) + std::string(size - 8, 'h');
  std::vector<Fd> fds(static_cast<std::size_t>(bodies));
  std::atomic<int> next{0};
  OnThreads(16, [&](int) {
    for (int i; (i = next++) < bodies;) {
      fds[i] = RawConnect(attacked.port());
      if (fds[i]) SendAll(fds[i].get(), almost);
    }
  });
  const auto end = Clock::now() + AttackTime(o);
  for (int trickles = 0; Clock::now() < end && trickles < 7; ++trickles) {
    for (const Fd& fd : fds) {
      if (fd) ::send(fd.get(), "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(AttackTime(o) / 8);
  }
  int closed = 0;
  for (const Fd& fd : fds) closed += !fd || !Drain(fd.get(), 1 << 16);
  // Stopped while every connection is still open.
  const std::string stopTime = attacked.StopTime();
  AttackRow(o, {std::to_string(bodies) + " almost complete 1 MiB heartbeats, trickled",
                attacked.Peak(), std::to_string(o.budgetMiB) + " MiB",
                std::to_string(closed) + " seen closed; " + attacked.Closes(), stopTime});
}

}  // namespace

// The two attacks on the clients' memory budget.
void Budget(const Context& ctx) {
  BenchServerOptions server;
  server.maxClientMemory = static_cast<long long>(ctx.options.budgetMiB) << 20;
  SlowReaders(ctx.options, server);
  TrickledBodies(ctx.options, server);
}

void FloodBesideReaders(const Context& ctx) {
  const Options& o = ctx.options;
  const std::vector<double> rates = {0.5e6, 2e6, 8e6};
  const std::vector<std::string> names = {"flood", "slow0", "slow1", "slow2"};
  Attacked attacked(WithPassword(names), {});  // flood control at its default
  auto clients = LogIn(attacked.port(), names);
  const int fd = clients[0].fd();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flooder([&] {
    const std::string frame = ChatFrame("flood", "所有人", std::string(1024 * 1024 - 200, 'f'));
    while (!stop) {
      Drain(fd, 1 << 24);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) break;
      // A partial frame is finished before the next, blocking.
      if (n > 0 && static_cast<std::size_t>(n) < frame.size()) {
        SendAll(fd, std::string_view(frame).substr(static_cast<std::size_t>(n)));
      }
      if (n > 0) sent += frame.size();
    }
  });
  std::vector<bool> open(rates.size(), true);
  std::vector<std::size_t> got(rates.size(), 0);
  const auto start = Clock::now();
  while (Clock::now() < start + AttackTime(o)) {
    const double elapsed = SecondsBetween(start, Clock::now());
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const double due = rates[i] * elapsed - static_cast<double>(got[i]);
      if (open[i] && due > 0)
        open[i] = Drain(clients[i + 1].fd(), static_cast<std::size_t>(due), &got[i]);
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  const bool senderOpen = Drain(fd, 1 << 24);
  ::shutdown(fd, SHUT_RDWR);
  flooder.join();
  const std::string stopTime = attacked.StopTime();
  std::string kept;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    kept += Fixed(rates[i] / 1e6, 1) + " MB/s " + (open[i] ? "kept" : "CLOSED") + "; ";
  }
  kept += senderOpen ? "sender kept" : "sender closed";
  AttackRow(o,
            {"1 MiB chats to everyone as fast as taken, " +
                 Fixed(static_cast<double>(sent.load()) / 1e6 / o.attackSeconds, 2) + " MB/s sent",
             attacked.Peak(), "", kept, stopTime});
}

namespace {

// Connections that come and go beside idle readers: the readers are pushed no name list, and no
// connect is refused. As fast as 4 threads go from the readers' address, each connect closed at
// once; or at a set rate from addresses of their own, each answered a heartbeat first.
struct ChurnKind {
  int readers;
  int perSecond;  // 0: as fast as they go
  int addresses;  // of the readers, and as many more for the churners; 1: 127.0.0.1 for all
};

void ChurnBesideReaders(const Options& o, const ChurnKind& kind) {
  const int readers = kind.readers;
  RaiseFileLimit(static_cast<rlim_t>(readers) + 5000);
  Attacked attacked({}, {}, static_cast<rlim_t>(readers) + 5000);
  // One address may hold 4,096.
  auto source = [&](int block, int i) {
    if (kind.addresses == 1) return std::string("127.0.0.1");
    return "127.0." + std::to_string(block) + "." + std::to_string(2 + i % kind.addresses);
  };
  std::vector<Fd> fds;
  for (int i = 0; i < readers; ++i)
    fds.push_back(RawConnect(attacked.port(), {.source = source(0, i).c_str()}));
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, churned{0};
  const int workers = kind.perSecond ? 8 : 4;
  std::thread churners([&] {
    OnThreads(workers, [&](int t) {
      const auto interval =
          std::chrono::duration<double>(kind.perSecond ? double(workers) / kind.perSecond : 0);
      auto due = Clock::now();
      for (int k = 0; !stop; ++k) {
        due += std::chrono::duration_cast<Clock::duration>(interval);
        std::this_thread::sleep_until(due);
        ++churned;
        const std::string from = source(1, k * workers + t);
        if (kind.perSecond) {
          refused += !Served(attacked.port(), from.c_str());
          continue;
        }
        refused += !RawConnect(attacked.port(), {.source = from.c_str()});
      }
    });
  });
  std::string seen;
  long pushes = 0;
  int closed = 0;
  const auto start = Clock::now();
  for (const auto end = start + AttackTime(o); Clock::now() < end;) {
    for (Fd& fd : fds) {
      seen.clear();
      if (fd && !Drain(fd.get(), 1 << 20, nullptr, &seen)) {
        ++closed;
        fd.Reset();
      }
      for (std::size_t at = 0; (at = seen.find("|name\r\n", at)) != std::string::npos; ++at)
        ++pushes;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  churners.join();
  const double seconds = SecondsBetween(start, Clock::now());
  const std::string stopTime = attacked.StopTime();
  const std::string rate = kind.perSecond ? std::to_string(kind.perSecond)
                                          : Fixed(churned / seconds, 0) + " (as fast as taken)";
  AttackRow(o, {rate + " connects/s beside " + std::to_string(readers) + " readers (" +
                    std::to_string(churned.load()) + " connects)",
                attacked.Peak(), "",
                std::to_string(pushes) + " list pushes, " + std::to_string(refused.load()) +
                    " refused, " + std::to_string(closed) + " readers closed",
                stopTime});
}

}  // namespace

void Churn(const Context& ctx) {
  const Options& o = ctx.options;
  ChurnBesideReaders(o, {200, 0, 1});
  ChurnBesideReaders(o, {Scaled(o, 5000), Scaled(o, 1838), 50});
}

void OneAddressTakesAll(const Context& ctx) {
  const rlim_t limit = 1024;
  RaiseFileLimit(limit * 4);
  Attacked attacked({}, {}, limit);
  std::vector<Fd> fds;
  // Idle connections from one address, more than the server has descriptors for.
  for (rlim_t i = 0; i < limit * 2; ++i) {
    if (Fd fd = RawConnect(attacked.port(), {.source = "127.0.0.1", .block = false}))
      fds.push_back(std::move(fd));
    if (i % 64 == 0) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  int served = 0;
  const int tries = 5;
  for (int t = 0; t < tries; ++t) served += Served(attacked.port(), "127.0.0.2") ? 1 : 0;
  int alive = 0;
  for (const Fd& fd : fds) alive += Drain(fd.get(), 1 << 16) ? 1 : 0;
  const std::string stopTime = attacked.StopTime();
  AttackRow(ctx.options, {"one address opens " + std::to_string(fds.size()) +
                              " idle connections, " + std::to_string(limit) + " descriptors",
                          attacked.Peak(), "",
                          "other address served " + std::to_string(served) + " of " +
                              std::to_string(tries) + "; " + std::to_string(alive) + " idle left",
                          stopTime});
}

}  // namespace framechat::bench
