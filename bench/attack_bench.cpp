// Attacks on one server, each against a fresh server, and what they cost it: peak memory
// against the clients' memory budget, who keeps a connection, name list pushes and refused
// clients under churn, an address that tries to take every descriptor, and the time from
// SIGTERM to exit under each.
//
//   framechat-bench-attack [--scale F] [--seconds S] [--budget-mib M] [--only a,b,c,d,e]
//
// --scale multiplies the numbers of clients (1 is the full attack: 500 slow readers, 3,000
// trickled bodies, 5,000 readers beside 1,838 connects a second); --seconds is how long each
// attack runs; --budget-mib is the server's --max-client-memory for the memory attacks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "base/fd.h"
#include "transport/frame_header.h"

namespace framechat::bench {
namespace {

using namespace std::chrono_literals;

// Each letter in only selects one attack by its presence, so "ca" and "ac" both run attack a and
// then attack c. The other defaults give the full load for sixteen seconds.
struct Options {
  double scale = 1.0;
  double seconds = 16;
  long budgetMiB = 1024;
  std::string only = "abcde";
};

// Rounds to the nearest whole number and gives at least one, so a tiny scale still runs every
// attack. At scale 0.1 the 1,838 connects become 184 (from 183.8); at 0.0001 the 500 readers
// become 1.
int Scaled(const Options& o, int n) { return std::max(1, static_cast<int>(std::lround(n * o.scale))); }

// A fresh server with accounts, and the highest resident memory seen while it runs.
class Attacked {
 public:
  // The accounts file and the folder must exist before the server starts. The values set here
  // replace whatever the caller put in extra for folder, port, file limit and event log; a
  // fileLimit of 0 leaves the child with the limit it inherits.
  Attacked(const std::vector<std::pair<std::string, std::string>>& accounts,
           BenchServerOptions extra, rlim_t fileLimit = 0)
      : folder_("framechat-attack") {
    WriteAccountsFile(folder_.path(), accounts);
    port_ = FreeLoopbackPort();
    extra.folder = folder_.path();
    extra.port = port_;
    extra.fileLimit = fileLimit;
    extra.eventLog = folder_.path() / "events.log";
    server_ = StartBenchServer(extra);
    // Taken once the port answers and before any attacking client connects, so that the peak shows
    // what the attack added and not the server's own size.
    baseKiB_ = ReadProcMemory(server_.pid()).rssKiB;
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        const long rss = ReadProcMemory(server_.pid()).rssKiB;
        long peak = peakKiB_.load();
        // A failed exchange reloads peak, so the loop ends either when this sample is stored or
        // when the stored value is already as high. The peak can therefore rise but not fall.
        while (rss > peak && !peakKiB_.compare_exchange_weak(peak, rss)) {
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The thread reads server_ and the atomics, so it must be joined before the members go. They are
  // then destroyed in reverse order: the child is stopped while its folder still exists, and the
  // folder is removed after it.
  ~Attacked() { EndSampling(); }

  uint16_t port() const { return port_; }
  // Peak resident memory above what the idle server held, in MiB.
  double PeakMiB() const { return static_cast<double>(peakKiB_.load() - baseKiB_) / 1024.0; }
  // Sampling ends first because Stop reaps the child, after which its process id may belong to
  // something else. A server that outlasts the 30 seconds is killed, and the result then includes
  // that whole wait.
  double StopSeconds() {
    EndSampling();
    const auto result = server_.Stop(30s);
    return result.seconds;
  }
  // How the server's connections ended, and the budget's own peak, from its event log.
  std::string Closes() const {
    // The callers stop the server before they call this, so the log is read when no more lines can
    // be added to it.
    std::ifstream in(folder_.path() / "events.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::string text;
    for (const char* reason : {"client memory budget", "queue over its limit", "stalled output",
                               "frame too slow", "made room"}) {
      long n = 0;
      // The colon in front and the line end behind make the reason match only as the whole last
      // part of a log line, not as words inside a longer message.
      const std::string needle = std::string(": ") + reason + "\n";
      for (std::size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at) ++n;
      if (n > 0) text += std::to_string(n) + " " + reason + "; ";
    }
    const std::size_t peak = log.find("client memory peak ");
    if (peak != std::string::npos) {
      // 19 is the length of "client memory peak ", so the conversion starts at the first digit and
      // stops at the first character that is not part of a number. A logged 536870912 prints as
      // 512 MiB.
      const double bytes = std::strtod(log.c_str() + peak + 19, nullptr);
      text += "counted peak " + Fixed(bytes / 1048576.0, 0) + " MiB";
    }
    return text;
  }

 private:
  // Can be called twice: StopSeconds joins the thread, and the destructor then finds nothing left
  // to join.
  void EndSampling() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  // Declared before server_ so that it is destroyed after it; the running server works in this
  // folder and writes its logs there.
  TempFolder folder_;
  uint16_t port_ = 0;
  ChildProcess server_;
  long baseKiB_ = 0;
  std::atomic<long> peakKiB_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Returns a descriptor the caller must close, or -1. With block false the result of connect is not
// looked at, since a connection still under way is reported as an error; the descriptor comes back
// whether or not the connection is ever made.
int RawConnect(uint16_t port, const char* source = nullptr, bool block = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // On Linux every 127.x.x.x address is local, so binding to one lets a single process appear as
  // many clients with different addresses. The port stays 0 here, which leaves its choice to the
  // kernel.
  if (source) {
    ::inet_pton(AF_INET, source, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && block) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take just a part, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the benchmark.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is there without waiting; false once the server closed the connection.
bool Drain(int fd, std::size_t max, std::size_t* got = nullptr, std::string* into = nullptr) {
  char buffer[65536];
  std::size_t total = 0;
  while (total < max) {
    // The read is cut to what is left of max, which is what lets callers use this function to read
    // at a set speed. When false is returned, got is unchanged, but into already holds the bytes
    // that came before the close.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, max - total), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      return false;
    }
    total += static_cast<std::size_t>(n);
    if (into) into->append(buffer, static_cast<std::size_t>(n));
  }
  if (got) *got += total;
  return true;
}

// Logs names in on connections of their own, several at once (logins hash their password).
std::vector<FrameClient> LogIn(uint16_t port, const std::vector<std::string>& names) {
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  // The shared counter hands out each index once, and clients[i] belongs to names[i].
  std::vector<FrameClient> clients(names.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < names.size();) {
        clients[i] = FrameClient::Connect("127.0.0.1", port);
        Login(clients[i], names[i], "pw", Clock::now() + 120s);
      }
    });
  }
  for (auto& t : threads) t.join();
  return clients;
}

std::string ChatFrame(const std::string& from, const std::string& to, const std::string& text) {
  const std::string body = from + "\r\n" + to + "\r\n" + text + "\r\n";
  return BuildFrame({.fileName = "chat.txt", .from = from, .to = to, .kind = "chat"}, body);
}

// Fills the server's queues with more than the readers will take, so the memory budget has to
// decide who stays. There is one sender for every 25 readers: 20 senders at full scale.
void SlowReaders(const Options& o, Table& table) {
  const int readers = Scaled(o, 500);
  const int senders = std::max(1, readers / 25);
  std::vector<std::pair<std::string, std::string>> accounts;
  std::vector<std::string> names;
  // Readers come first and senders after them, so sender s is clients[readers + s] further down.
  for (int i = 0; i < readers; ++i) names.push_back("r" + std::to_string(i));
  for (int i = 0; i < senders; ++i) names.push_back("s" + std::to_string(i));
  for (auto& n : names) accounts.emplace_back(n, "pw");
  BenchServerOptions server;
  server.maxClientMemory = o.budgetMiB << 20;
  server.floodRate = 0;  // the budget alone, as if every sender kept under its rate
  Attacked attacked(accounts, server);
  auto clients = LogIn(attacked.port(), names);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      FrameClient& me = clients[static_cast<std::size_t>(readers + s)];
      // Reads whatever the server sends to this sender, so that the sender does not become a slow
      // reader itself. The poll times out after 50 ms so that stop is noticed on a quiet
      // connection.
      std::thread drain([&] {
        while (!stop.load()) {
          pollfd p{me.fd(), POLLIN, 0};
          ::poll(&p, 1, 50);
          if (!Drain(me.fd(), 1 << 24)) break;
        }
      });
      for (int k = 0; !stop.load(); ++k) {
        // Each sender walks its own set of readers. With 20 senders and 500 readers, sender 3
        // writes to 3, 23, 43 and so on up to 483, then starts again at 3, and no other sender
        // shares those.
        const int r = (s + k * senders) % readers;
        // Distinct text for each: nothing is shared between the queues.
        std::string text(1024 * 1024 - 200, static_cast<char>('a' + k % 26));
        if (!SendAll(me.fd(), ChatFrame("s" + std::to_string(s), "r" + std::to_string(r), text))) break;
      }
      drain.join();
    });
  }
  // Every reader takes 3 KB a second.
  std::vector<bool> open(static_cast<std::size_t>(readers), true);
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) {
    for (int r = 0; r < readers; ++r) {
      // 300 bytes ten times a second make the 3 KB a second. A reader found closed is not read
      // again.
      if (open[r]) open[r] = Drain(clients[r].fd(), 300);
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  // A sender may be blocked in send because the server has stopped taking its bytes, and would not
  // see stop. Shutting the socket down makes that send fail, so the joins below can finish.
  for (int s = 0; s < senders; ++s) ::shutdown(clients[readers + s].fd(), SHUT_RDWR);
  for (auto& t : threads) t.join();
  // The readers are still connected here, so the time to exit is measured with the attack's
  // clients in place. It also has to come before the row is built, which reads the event log.
  const double stopSeconds = attacked.StopSeconds();
  table.Row({"a: " + std::to_string(readers) + " readers at 3 KB/s, distinct 1 MiB chats",
             Fixed(attacked.PeakMiB(), 0) + " MiB peak", std::to_string(o.budgetMiB) + " MiB",
             attacked.Closes(), Fixed(stopSeconds, 2) + " s"});
}

void TrickledBodies(const Options& o, Table& table) {
  const int bodies = Scaled(o, 3000);
  BenchServerOptions server;
  server.maxClientMemory = o.budgetMiB << 20;
  RaiseFileLimit(static_cast<rlim_t>(bodies) + 1000);
  Attacked attacked({}, server, static_cast<rlim_t>(bodies) * 2 + 1000);
  const std::size_t size = 1024 * 1024;
  const std::string header = "x.txt|" + std::to_string(size) + "|a|b|xintiao\r\n";
  std::vector<int> fds(static_cast<std::size_t>(bodies), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // Leaves 8 bytes of the announced body unsent. At most 7 single bytes follow, which brings
      // it to 1,048,575 of 1,048,576, so no heartbeat is ever completed and the server has to hold
      // or drop each body.
      const std::string almost = header + std::string(size - 8, 'h');
      for (int i; (i = next++) < bodies;) {
        fds[i] = RawConnect(attacked.port());
        if (fds[i] >= 0) SendAll(fds[i], almost);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Then a byte now and then, never the last ones.
  int trickles = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end && trickles < 7) {
    for (int fd : fds) {
      // MSG_DONTWAIT keeps one connection with a full buffer from holding up the others.
      if (fd >= 0) ::send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ++trickles;
    // With 16 seconds this is a pause of 2 seconds, so the seven rounds take about 14 and the
    // count ends the loop before the clock does.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds / 8));
  }
  int closed = 0;
  for (int fd : fds) {
    // A connection that could not be made counts as closed too.
    if (fd < 0 || !Drain(fd, 1 << 16)) ++closed;
  }
  const double stopSeconds = attacked.StopSeconds();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  table.Row({"b: " + std::to_string(bodies) + " almost complete 1 MiB heartbeats, trickled",
             Fixed(attacked.PeakMiB(), 0) + " MiB peak", std::to_string(o.budgetMiB) + " MiB",
             std::to_string(closed) + " seen closed; " + attacked.Closes(),
             Fixed(stopSeconds, 2) + " s"});
}

// One client floods everyone while three others read at fixed speeds. The result shows which of
// the readers, and whether the sender, still has a connection at the end.
void FloodBesideReaders(const Options& o, Table& table) {
  // In bytes a second, for slow0, slow1 and slow2 in that order. The flooder is clients[0], so the
  // reader for rates[i] is clients[i + 1].
  const std::vector<double> rates = {0.5e6, 2e6, 8e6};
  std::vector<std::string> names = {"flood", "slow0", "slow1", "slow2"};
  std::vector<std::pair<std::string, std::string>> accounts;
  for (auto& n : names) accounts.emplace_back(n, "pw");
  Attacked attacked(accounts, {});  // flood control at its default
  auto clients = LogIn(attacked.port(), names);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flooder([&] {
    const std::string frame = ChatFrame("flood", "所有人", std::string(1024 * 1024 - 200, 'f'));
    while (!stop.load()) {
      Drain(clients[0].fd(), 1 << 24);
      pollfd p{clients[0].fd(), POLLOUT, 0};
      // Waits at most 50 ms for room, so the flooder goes back often to reading its own input and
      // to checking stop.
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::send(clients[0].fd(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0 && errno != EAGAIN) break;
      // A partial frame is finished before the next, blocking.
      if (n > 0 && static_cast<std::size_t>(n) < frame.size()) {
        SendAll(clients[0].fd(), std::string_view(frame).substr(static_cast<std::size_t>(n)));
      }
      if (n > 0) sent += frame.size();
    }
  });
  std::vector<bool> open(rates.size(), true);
  std::vector<std::size_t> got(rates.size(), 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) {
    const double elapsed = SecondsBetween(start, Clock::now());
    for (std::size_t i = 0; i < rates.size(); ++i) {
      // Measured from the start and not from the last pass, so a late pass is made up for. At 2
      // MB/s after 1.5 seconds, 3,000,000 bytes are due; with 2,900,000 read, this pass may take
      // 100,000. Nothing is read when the reader is ahead.
      const double due = rates[i] * elapsed - static_cast<double>(got[i]);
      if (open[i] && due > 0) open[i] = Drain(clients[i + 1].fd(), static_cast<std::size_t>(due), &got[i]);
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  // Asked before the shutdown below, after which a read would report the end of the connection
  // whoever had closed it.
  const bool senderOpen = Drain(clients[0].fd(), 1 << 24);
  ::shutdown(clients[0].fd(), SHUT_RDWR);
  flooder.join();
  const double stopSeconds = attacked.StopSeconds();
  std::string kept;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    kept += Fixed(rates[i] / 1e6, 1) + " MB/s " + (open[i] ? "kept" : "CLOSED") + "; ";
  }
  kept += senderOpen ? "sender kept" : "sender closed";
  table.Row({"c: 1 MiB chats to everyone as fast as taken, " +
                 Fixed(static_cast<double>(sent.load()) / 1e6 / o.seconds, 2) + " MB/s sent",
             Fixed(attacked.PeakMiB(), 0) + " MiB peak", "", kept, Fixed(stopSeconds, 2) + " s"});
}

void ChurnBesideReaders(const Options& o, Table& table) {
  const int readers = Scaled(o, 5000);
  const int perSecond = Scaled(o, 1838);
  RaiseFileLimit(static_cast<rlim_t>(readers) + 5000);
  Attacked attacked({}, {}, static_cast<rlim_t>(readers) + 5000);
  std::vector<int> fds;
  // Readers from fifty addresses, churners from fifty more: one address may hold 4,096.
  auto source = [](int block, int i) {
    // The index picks one of fifty last numbers, 2 to 51: source(0, 57) is 127.0.0.9. 5,000
    // readers thus come to 100 for each address.
    return "127.0." + std::to_string(block) + "." + std::to_string(2 + i % 50);
  };
  for (int i = 0; i < readers; ++i) fds.push_back(RawConnect(attacked.port(), source(0, i).c_str()));
  std::atomic<bool> stop{false};
  std::atomic<long> refused{0}, churned{0};
  std::vector<std::thread> threads;
  const int workers = 8;
  const std::string heartbeat = "x.txt|0|a|b|xintiao\r\n";
  for (int t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      // Each worker takes an eighth of the rate: 8 / 1,838 is a connection about every 4.35 ms.
      const auto interval = std::chrono::duration<double>(static_cast<double>(workers) / perSecond);
      auto due = Clock::now();
      for (int k = 0; !stop.load(); ++k) {
        // The next time is counted from the last due time, not from now. After a slow exchange the
        // sleeps return at once until the worker has caught up, which holds the average rate.
        due += std::chrono::duration_cast<Clock::duration>(interval);
        std::this_thread::sleep_until(due);
        const int fd = RawConnect(attacked.port(), source(1, k * workers + t).c_str());
        bool served = fd >= 0 && SendAll(fd, heartbeat);
        if (served) {
          pollfd p{fd, POLLIN, 0};
          char byte;
          // Served means that at least one byte of the reply came within five seconds. A failed
          // connect, a failed send, a close and a timeout all count as refused.
          served = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
        }
        if (fd >= 0) ::close(fd);
        ++churned;
        if (!served) ++refused;
      }
    });
  }
  std::string seen;
  long pushes = 0;
  int closed = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) {
    for (int& fd : fds) {
      // Cleared for closed readers as well; otherwise the text of the reader before would be
      // counted a second time below.
      seen.clear();
      if (fd >= 0 && !Drain(fd, 1 << 20, nullptr, &seen)) {
        ++closed;
        ::close(fd);
        fd = -1;
      }
      for (std::size_t at = 0; (at = seen.find("|name\r\n", at)) != std::string::npos; ++at) ++pushes;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double stopSeconds = attacked.StopSeconds();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  table.Row({"d: " + std::to_string(perSecond) + " connects/s beside " + std::to_string(readers) +
                 " readers (" + std::to_string(churned.load()) + " connects)",
             Fixed(attacked.PeakMiB(), 0) + " MiB peak", "",
             std::to_string(pushes) + " list pushes, " + std::to_string(refused.load()) +
                 " refused, " + std::to_string(closed) + " readers closed",
             Fixed(stopSeconds, 2) + " s"});
}

void OneAddressTakesAll(const Options&, Table& table) {
  const rlim_t limit = 1024;
  // The benchmark holds its own end of 2,048 connections, so it needs more descriptors than the
  // 1,024 the server gets.
  RaiseFileLimit(limit * 4);
  Attacked attacked({}, {}, limit);
  std::vector<int> fds;
  // Idle connections from one address, more than the server has descriptors for.
  for (rlim_t i = 0; i < limit * 2; ++i) {
    // Does not block, so the loop goes on when the server has no descriptor left to accept with.
    const int fd = RawConnect(attacked.port(), "127.0.0.1", false);
    if (fd >= 0) fds.push_back(fd);
    if (i % 64 == 0) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  int served = 0;
  const int tries = 5;
  for (int t = 0; t < tries; ++t) {
    const int fd = RawConnect(attacked.port(), "127.0.0.2");
    const std::string heartbeat = "x.txt|0|a|b|xintiao\r\n";
    if (fd >= 0 && SendAll(fd, heartbeat)) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1) ++served;
    }
    if (fd >= 0) ::close(fd);
  }
  int alive = 0;
  // Drain returns true for a connection that is open with nothing to read, so this counts the idle
  // ones that the server has not closed.
  for (int fd : fds) alive += Drain(fd, 1 << 16) ? 1 : 0;
  const double stopSeconds = attacked.StopSeconds();
  for (int fd : fds) ::close(fd);
  table.Row({"e: one address opens " + std::to_string(fds.size()) + " idle connections, " +
                 std::to_string(limit) + " descriptors",
             Fixed(attacked.PeakMiB(), 0) + " MiB peak", "",
             "other address served " + std::to_string(served) + " of " + std::to_string(tries) +
                 "; " + std::to_string(alive) + " idle left",
             Fixed(stopSeconds, 2) + " s"});
}

// The order is fixed, a to e, and each attack builds and stops its own server, so none starts with
// memory or connections left by the one before.
int Run(const Options& o) {
  Table table("attacks on one server, each on a fresh one",
              {"attack", "server memory", "budget", "outcome", "SIGTERM to exit"});
  if (o.only.find('a') != std::string::npos) SlowReaders(o, table);
  if (o.only.find('b') != std::string::npos) TrickledBodies(o, table);
  if (o.only.find('c') != std::string::npos) FloodBesideReaders(o, table);
  if (o.only.find('d') != std::string::npos) ChurnBesideReaders(o, table);
  if (o.only.find('e') != std::string::npos) OneAddressTakesAll(o, table);
  table.Note("scale " + Fixed(o.scale, 2) + ", " + Fixed(o.seconds, 0) +
             " s each; memory is resident memory above the idle server's; goals: memory under "
             "the budget, the slower readers kept, no list pushes and no refusal under churn, "
             "the other address served, exit within 5 s");
  table.Print();
  return 0;
}

}  // namespace
}  // namespace framechat::bench

int main(int argc, char** argv) {
  framechat::bench::Options o;
  // Names and values come in pairs, and a later pair replaces an earlier one with the same name.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--scale") {
      o.scale = std::stod(argv[i + 1]);
    } else if (name == "--seconds") {
      o.seconds = std::stod(argv[i + 1]);
    } else if (name == "--budget-mib") {
      o.budgetMiB = std::stol(argv[i + 1]);
    } else if (name == "--only") {
      o.only = argv[i + 1];
    } else {
      std::cerr << "usage: framechat-bench-attack [--scale F] [--seconds S] [--budget-mib M] "
                   "[--only abcde]\n";
      return 2;
    }
  }
  return framechat::bench::Run(o);
}
