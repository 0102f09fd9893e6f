// Attacks on the login throttle, the registration limits and the name list, each against a
// fresh bench server, with a victim beside the attacker: another account, the same address
// (127.0.0.1). The victim opens a fresh connection every 250 ms and logs in to her own account;
// her reply times are the figures that matter.
//
//   framechat-bench-throttle [--seconds 10] [--only
//   guessers,hangups,burst,correct,rotate,churn,register]
//                            [--registrations 5000]
//
// guessers  20 connections, each guessing the target's password one attempt after another
// hangups   connect, send one wrong login for the target, hang up; 1000 times, 200 a second
// burst     40 connections send a wrong login for the target at the same moment, every 2 s
// correct   50 connections logging in to their own account again and again
// rotate    wrong logins from 200 loopback addresses in turn (127.0.0.2 and on), a fresh
//           connection each (the victim stays on 127.0.0.1)
// churn     200 idle readers; connections that bind no account open and close as fast as 4
//           threads can: name lists the readers received
// register  5000 registrations from loopback, 16 per connection (the bound-account limit),
//           32 connections at once: registrations/s beside what hashing allows
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/limits.h"
#include "accounts/password_hash.h"
#include "bench/bench_support.h"
#include "transport/exchange_file.h"
#include "transport/limits.h"
#include "transport/output_queue.h"

namespace framechat::bench {
namespace {

using namespace std::chrono_literals;

// The command line fills one Options, and Run hands it to each scenario whose name is in only.
// Most scenarios start a Target, pass an attack function to RunBesideVictim, and put the victim's
// figures and a rate of their own into a table once all threads are joined. Churn and Register run
// their own threads instead and have no victim. Attack threads share state through atomics and
// must poll the running flag, since nothing else ends them at the end of the run.
struct Options {
  int seconds = 10;
  int registrations = 5000;
  std::set<std::string> only = {"guessers", "hangups", "burst",   "correct",
                                "rotate",   "churn",   "register"};
};

std::string LoginBytes(const std::string& name, const std::string& password) {
  return EncodeFrame({.fileName = "denglu.txt", .from = name, .to = "server", .kind = "denglu"},
                     EncodeExchangeFile({name, password}))
      ->bytes;
}

// A raw connection from a loopback address of the caller's choice; -1 on failure.
int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed structure leaves the local port at 0, so bind fixes only the source address and the
  // kernel picks a free port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // The bind has to come before connect, or the kernel would choose the source address itself and
  // Rotate could not appear as many clients.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True means that the kernel has taken every byte, not that the server has read them. Empty input
// is true at once.
bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would end the
    // whole benchmark.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the text appears or the connection ends.
bool ReadUntil(int fd, const std::string& text) {
  // Everything received is kept and searched again, so a text split over two reads is still found.
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find(text) != std::string::npos) return true;
  }
}

// A fresh server with the victim's account, the guessed target and the attacker's own.
struct Target {
  // The port must be chosen before the constructor body uses it. The destructor body runs before
  // members are destroyed, so the server is stopped while its folder still exists.
  TempFolder folder{"framechat-bench-throttle"};
  uint16_t port = FreeLoopbackPort();
  ChildProcess server;

  // The limit goes to the server options as it is: Register passes -1 for the default limit and 0
  // for none; the other scenarios keep -1.
  explicit Target(long registrationsPerMinute = -1) {
    WriteAccountsFile(folder.path(),
                      {{"victim", "victim-pw"}, {"target", "target-pw"}, {"looper", "looper-pw"}});
    BenchServerOptions options{folder.path(), port, 0, 20000};
    options.registrationsPerMinute = registrationsPerMinute;
    server = StartBenchServer(options);
  }
  ~Target() { server.Stop(30s); }
};

// The victim: a fresh connection every 250 ms, a login to her own account, its reply time.
class Victim {
 public:
  explicit Victim(uint16_t port) : port_(port) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  // Returns only after the login in progress has finished, which can take far longer than the 250
  // ms interval if the server is slow.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Summary Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Summarize(times_);
  }
  int refused() const { return refused_; }

 private:
  void Loop() {
    while (!stop_) {
      // The interval runs from start to start. A login that takes 100 ms is followed by a sleep of
      // about 150 ms; one that takes 400 ms is followed by the next at once, so the victim never
      // has two logins open together.
      const auto next = Clock::now() + 250ms;
      try {
        FrameClient c = FrameClient::Connect("127.0.0.1", port_);
        // Taken after the connect, so the figure is the login's reply time without the time to
        // connect.
        const auto start = Clock::now();
        // The 60 s deadline lies far above the goal of 2000 ms, so a slow answer is recorded as a
        // long time instead of being cut off near the goal.
        const bool ok = Login(c, "victim", "victim-pw", Clock::now() + 60s);
        const double ms = MillisBetween(start, Clock::now());
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
          times_.push_back(ms);
        } else {
          ++refused_;
        }
      } catch (const std::exception&) {
        // Anything thrown in the attempt, including a failed connect, counts as refused, and the
        // loop goes on with the next attempt.
        ++refused_;
      }
      std::this_thread::sleep_until(next);
    }
  }

  uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::mutex mutex_;
  std::vector<double> times_;
};

struct VictimFigures {
  Summary times;
  int refused = 0;
};

// Runs attack on `threads` threads for the run's seconds beside the victim.
template <typename Attack>
VictimFigures RunBesideVictim(const Options& o, uint16_t port, int threads, Attack attack) {
  Victim victim(port);
  std::atomic<bool> running{true};
  std::vector<std::thread> attackers;
  // The number is captured by value because t changes while the threads start; the rest outlives
  // them, as they are joined below.
  for (int t = 0; t < threads; ++t) attackers.emplace_back([&, t] { attack(t, running); });
  std::this_thread::sleep_for(500ms);  // the attack is under way before the victim comes
  victim.Start();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  // The flag falls first so that attackers wind down while the victim finishes her last login. The
  // joins then wait for each attacker's current step, and only after them may the caller's Target
  // and counters go away.
  running = false;
  victim.Stop();
  for (auto& a : attackers) a.join();
  return {victim.Times(), victim.refused()};
}

// Expects a table with three columns. The count of logins done is the number of recorded times, so
// refused attempts do not affect p50 or max.
void VictimRows(Table& table, const VictimFigures& v) {
  table.Row("victim's login p50 / max",
            Fixed(v.times.p50, 1) + " / " + Fixed(v.times.max, 1) + " ms", "within 2000 ms");
  table.Row("victim's logins done / refused",
            std::to_string(v.times.count) + " / " + std::to_string(v.refused), "none refused");
}

void Guessers(const Options& o) {
  Target t;
  std::atomic<int64_t> guesses{0};
  const auto start = Clock::now();
  const VictimFigures v = RunBesideVictim(o, t.port, 20, [&](int i, std::atomic<bool>& running) {
    try {
      FrameClient c = ConnectAccepted(t.port);
      // A thread sends its next guess only when Login has returned, so slower replies lower the
      // guess rate directly.
      while (running) {
        (void)Login(c, "target", "guess-" + std::to_string(i), Clock::now() + 5s);
        ++guesses;
      }
    } catch (const std::exception&) {
    }
  });
  Table table("20 guessing connections at the victim's address", {"figure", "value", "goal"});
  VictimRows(table, v);
  // The time span starts before the attackers do and ends after they are joined, so it includes
  // the 500 ms lead and the wind-down, as the count does.
  table.Row("guesses answered / s", Fixed(guesses / SecondsBetween(start, Clock::now()), 1),
            "slowed down");
  table.Print();
}

void Hangups(const Options& o) {
  Target t;
  std::atomic<int> sent{0};
  const std::string bytes = LoginBytes("target", "wrong");
  const VictimFigures v = RunBesideVictim(o, t.port, 4, [&](int, std::atomic<bool>& running) {
    auto next = Clock::now();
    // At 200 a second the 1000 attempts take about 5 s. In a default run of 10 s the victim
    // therefore also logs in for some seconds after the last attempt.
    while (running && sent < 1000) {
      // Steps along a fixed schedule, so a slow connect shortens the next sleep instead of
      // lowering the rate.
      next += 20ms;  // 4 threads: 200 a second
      const int fd = ConnectFrom("127.0.0.1", t.port);
      if (fd >= 0) {
        // No reply is read: the close follows the send directly, so the server is left with a
        // login whose client has gone.
        if (SendAll(fd, bytes)) ++sent;
        ::close(fd);
      }
      std::this_thread::sleep_until(next);
    }
  });
  Table table("connect, one wrong login, hang up: 1000 times at the victim's address",
              {"figure", "value", "goal"});
  VictimRows(table, v);
  table.Row("attempts sent", std::to_string(sent.load()), "");
  // Read while the server still runs, as Target stops it only when this function returns.
  table.Row("server threads at the end", std::to_string(ReadProcMemory(t.server.pid()).threads),
            "");
  table.Print();
}

void Burst(const Options& o) {
  Target t;
  std::vector<FrameClient> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(ConnectAccepted(t.port));
  std::atomic<int64_t> answered{0}, withinSecond{0}, bursts{0};
  const VictimFigures v = RunBesideVictim(o, t.port, 1, [&](int, std::atomic<bool>& running) {
    while (running) {
      const auto start = Clock::now();
      for (auto& c : clients)
        c.SendLines({.fileName = "denglu.txt", .from = "g", .to = "server", .kind = "denglu"},
                    {"target", "wrong"});
      ++bursts;
      for (auto& c : clients) {
        auto reply = WaitForFrame(
            c, [](const Frame& f) { return f.kind() == "dengluno"; }, start + 2s);
        if (reply) {
          ++answered;
          if (Clock::now() - start < 1s) ++withinSecond;
        }
      }
      std::this_thread::sleep_until(start + 2s);
    }
  });
  Table table("40 wrong logins at once, every 2 s, at the victim's address",
              {"figure", "value", "goal"});
  VictimRows(table, v);
  table.Row("bursts / wrong logins answered within 1 s of their burst",
            std::to_string(bursts.load()) + " / " + std::to_string(withinSecond.load()),
            "a few per burst");
  table.Print();
}

void Correct(const Options& o) {
  Target t;
  std::atomic<int64_t> logins{0};
  const auto start = Clock::now();
  const VictimFigures v = RunBesideVictim(o, t.port, 50, [&](int, std::atomic<bool>& running) {
    try {
      FrameClient c = ConnectAccepted(t.port);
      while (running) {
        // Only successful logins count. The account is neither the victim's nor the guessed
        // target, so what the victim shares with this load is the address.
        if (Login(c, "looper", "looper-pw", Clock::now() + 10s)) ++logins;
      }
    } catch (const std::exception&) {
    }
  });
  Table table("50 connections logging in to one own account in a loop, the victim's address",
              {"figure", "value", "goal"});
  VictimRows(table, v);
  table.Row("attacker's logins / s", Fixed(logins / SecondsBetween(start, Clock::now()), 1),
            "throttled");
  table.Print();
}

void Rotate(const Options& o) {
  Target t;
  std::atomic<int64_t> guesses{0};
  std::atomic<int> next{0};
  const std::string bytes = LoginBytes("target", "wrong");
  const auto start = Clock::now();
  const VictimFigures v = RunBesideVictim(o, t.port, 8, [&](int, std::atomic<bool>& running) {
    while (running) {
      const std::string source = "127.0.0." + std::to_string(2 + next++ % 200);
      const int fd = ConnectFrom(source, t.port);
      if (fd < 0) continue;
      // Unlike Hangups, this waits for the answer, so each thread has one guess open at a time. A
      // connection that ends without the reply is not counted.
      if (SendAll(fd, bytes) && ReadUntil(fd, "dengluno")) ++guesses;
      ::close(fd);
    }
  });
  Table table("wrong logins from 200 rotating loopback addresses, a fresh connection each",
              {"figure", "value", "goal"});
  VictimRows(table, v);
  table.Row("guesses answered / s", Fixed(guesses / SecondsBetween(start, Clock::now()), 1),
            "(per address and account: not slowed)");
  table.Print();
}

void Churn(const Options& o) {
  Target t;
  std::vector<FrameClient> readers;
  // The readers are connected before the churn starts, so that they are present for all of it.
  for (int i = 0; i < 200; ++i) readers.push_back(ConnectAccepted(t.port));
  std::atomic<int64_t> cycles{0}, refused{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; ++i) {
    churners.emplace_back([&] {
      while (running) {
        const int fd = ConnectFrom("127.0.0.1", t.port);
        if (fd < 0) {
          ++refused;
          continue;
        }
        ::close(fd);
        ++cycles;
      }
    });
  }
  const auto start = Clock::now();
  int64_t lists = 0;
  while (Clock::now() - start < std::chrono::seconds(o.seconds)) {
    // Receive(0ms) does not wait, so this one thread can empty all 200 readers in turn. Draining
    // them throughout keeps frames from piling up unread.
    for (auto& r : readers) {
      while (auto f = r.Receive(0ms)) lists += f->kind() == "name" ? 1 : 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  running = false;
  for (auto& c : churners) c.join();
  // Taken before the pause below, which would otherwise lower the rate although no churn happens
  // in it.
  const double seconds = SecondsBetween(start, Clock::now());
  // Gives lists still on their way time to arrive, so that the second drain counts them too.
  std::this_thread::sleep_for(500ms);
  for (auto& r : readers) {
    while (auto f = r.Receive(0ms)) lists += f->kind() == "name" ? 1 : 0;
  }
  Table table("connects and closes that bind no account, beside 200 idle readers",
              {"figure", "value", "goal"});
  table.Row("connects and closes / s", Fixed(cycles / seconds, 0), "");
  table.Row("name lists the readers received", std::to_string(lists), "0");
  table.Row("connects refused", std::to_string(refused.load()), "0");
  table.Print();
}

void Register(const Options& o) {
  // What hashing allows here: the server's slots, each one hash after another.
  const unsigned slots = PasswordHashSlots().count();
  std::vector<std::thread> hashers;
  std::atomic<int> hashed{0};
  const auto hashStart = Clock::now();
  for (unsigned i = 0; i < slots; ++i) {
    hashers.emplace_back([&] {
      // The time is checked only between hashes, so threads run slightly past 3 s; the rate below
      // divides by the measured time for that reason.
      while (Clock::now() - hashStart < 3s) {
        (void)HashPassword("measure");
        ++hashed;
      }
    });
  }
  for (auto& h : hashers) h.join();
  const double hashRate = hashed / SecondsBetween(hashStart, Clock::now());

  struct Run {
    double rate = 0;
    int ok = 0, refused = 0;
  };
  // Each call has its own server and accounts, so the names reg0, reg1 and on are new in both
  // runs. The first server is stopped before the second starts.
  auto registerAll = [&](long perMinute) {
    Target t(perMinute);
    std::atomic<int> next{0}, ok{0}, refused{0};
    const int perConnection = static_cast<int>(limits::kMaxBoundAccountsPerConnection);
    // Starts after the server is up, and the result is computed before Target stops it, so neither
    // adds to the time.
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&] {
        try {
          // Checked before connecting, so no connection is opened once all numbers are taken.
          while (next < o.registrations) {
            FrameClient c = ConnectAccepted(t.port);
            for (int k = 0; k < perConnection; ++k) {
              // Taking the number is atomic, so no two threads register the same name. Other
              // threads may have taken the last one since the check above, hence the second check:
              // with 5000, a thread that draws 5000 or more leaves without registering.
              const int n = next++;
              if (n >= o.registrations) break;
              const std::string name = "reg" + std::to_string(n);
              // The qualified name reaches the registration helper; this function has the same
              // name and would be found first. The conditional selects which of the two counters
              // to increment.
              ++(framechat::bench::Register(c, name, "pw", Clock::now() + 120s) ? ok : refused);
            }
          }
        } catch (const std::exception& e) {
          // Only this thread stops. The others go on drawing from the shared counter, but the
          // number in hand is lost and appears in neither accepted nor refused.
          std::cerr << "registering: " << e.what() << "\n";
        }
      });
    }
    for (auto& th : threads) th.join();
    return Run{ok / SecondsBetween(start, Clock::now()), ok.load(), refused.load()};
  };
  const Run limited = registerAll(-1);
  const Run unlimited = registerAll(0);
  Table table(std::to_string(o.registrations) + " registrations from loopback, 32 connections",
              {"figure", "value", "goal"});
  table.Row("registrations / s, default limit / no limit",
            Fixed(limited.rate, 1) + " / " + Fixed(unlimited.rate, 1), "the same");
  table.Row("hashes / s in this process with " + std::to_string(slots) + " threads",
            Fixed(hashRate, 1), "");
  table.Row("accepted / refused, default limit",
            std::to_string(limited.ok) + " / " + std::to_string(limited.refused), "all accepted");
  table.Note("default limit " + std::to_string(limits::kRegistrationsPerMinute) +
             " registrations per address and minute, a minute's worth at once");
  table.Print();
}

int Run(const Options& o) {
  RaiseFileLimit(20000);
  // This order is the order of the runs; only merely filters it. A name given to --only that is
  // not here matches nothing and is ignored.
  const std::vector<std::pair<std::string, void (*)(const Options&)>> scenarios = {
      {"guessers", Guessers}, {"hangups", Hangups}, {"burst", Burst},      {"correct", Correct},
      {"rotate", Rotate},     {"churn", Churn},     {"register", Register}};
  for (const auto& [name, run] : scenarios) {
    if (!o.only.contains(name)) continue;
    std::cout << name << "..." << std::endl;
    // A scenario that throws is reported and the next one still runs. The exit status stays 0, so
    // a script has to look at the output to notice.
    try {
      run(o);
    } catch (const std::exception& e) {
      std::cout << name << ": " << e.what() << "\n";
    }
  }
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  framechat::bench::Options o;
  // Arguments are read in pairs of flag and value. A last flag without a value is not looked at:
  // with --seconds alone, the defaults apply.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds") {
      // atoi gives 0 for text that is no number, and the lower bound makes that 1, so the run
      // always has a positive length.
      o.seconds = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--registrations") {
      o.registrations = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--only") {
      // The default holds all scenarios, so it is emptied first and the given list replaces it.
      o.only.clear();
      std::string item;
      // The added comma ends the last item like the others. Empty items are dropped, so
      // burst,,churn gives two names; an empty value leaves no scenario to run.
      for (char ch : value + ",") {
        if (ch == ',') {
          if (!item.empty()) o.only.insert(item);
          item.clear();
        } else {
          item += ch;
        }
      }
    } else {
      std::cerr << "usage: framechat-bench-throttle [--seconds 10] [--registrations 5000] "
                   "[--only guessers,hangups,burst,correct,rotate,churn,register]\n";
      // An unknown flag ends the program before any scenario has started.
      return 2;
    }
  }
  return framechat::bench::Run(o);
}
