#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/swarm.h"

// What the scenarios of framechat-bench-compare share: the run's options, the servers they
// start and the timeouts of their set-up. The table of scenarios is in compare_bench.cpp.
namespace framechat::bench {

constexpr auto kSetupTimeout = std::chrono::seconds(180);
constexpr auto kReplyTimeout = std::chrono::seconds(30);
constexpr int kSetupThreads = 8;
// Descriptors asked for the benchmark and the servers: room for 50,000 idle connections.
constexpr rlim_t kIdleFileLimit = 120000;

struct Options {
  std::set<std::string> only;  // empty: every scenario
  bool ngircd = true;
  std::vector<int> serverCpus;
  std::vector<int> clientCpus;
  int serverThreads = 0;  // framechat's network threads; 0: the server's own default
  int loops = 0;          // 0: one per client core, at most 8
  // Beside ngircd.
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
  int handshakeSeconds = 10;
  // framechat alone.
  int guessSeconds = 10;
  int guessConnections = 32;
  int uploadMiB = 1024;
  int preload = 10000;
  int loginClients = 50;
  int accounts = 1000;
  int throttleSeconds = 10;
  int registrations = 5000;
  double scale = 1.0;
  double attackSeconds = 16;
  int budgetMiB = 1024;
};

// One self-signed certificate for 127.0.0.1, for both servers' TLS ports.
struct TlsFiles {
  std::filesystem::path cert, key;
};

// The server under test, started for one scenario and stopped at its end.
class Target {
 public:
  virtual ~Target() = default;
  virtual Proto proto() const = 0;
  virtual uint16_t port() const = 0;
  virtual pid_t pid() const = 0;
  virtual ChildProcess::StopResult Stop(std::chrono::seconds grace) = 0;
  // How long each chat held the server's StateLock, once it has stopped; framechat only.
  virtual std::optional<LockStats> LockStatsAfterStop() const { return std::nullopt; }
};

struct Context {
  Options options;
  std::filesystem::path ngircd;  // empty: framechat alone
  int loops = 4;
  TlsFiles certificate;
  bool tls = false;  // the servers serve TLS and the clients use it

  std::string Title(const std::string& title) const { return tls ? "TLS: " + title : title; }
  std::vector<Proto> protos() const;
  // lockStats: framechat records how long each chat holds StateLock (a little extra work per
  // chat, so only where the figure is shown).
  std::unique_ptr<Target> Start(Proto proto, bool lockStats = false) const;
};

std::string Who(Proto p);
// Registers (framechat: zhuce; IRC: NICK and USER) and, for IRC, joins the channel when asked.
std::function<void(Conn&)> Registrar(Swarm& swarm, bool channel);
// Confirms that the server has taken the connection: a heartbeat and its reply.
std::function<void(Conn&)> Confirmer(Swarm& swarm);

// The scenarios; each prints its tables.
void Fanout(const Context& ctx);
void Pairs(const Context& ctx);
void Bad(const Context& ctx);
void Storm(const Context& ctx);
void Idle(const Context& ctx);
void Burst(const Context& ctx);
void Handshakes(const Context& ctx);
void Guess(const Context& ctx);
void Upload(const Context& ctx);
void LoginFlood(const Context& ctx);
void Guessers(const Context& ctx);
void Hangups(const Context& ctx);
void LoginBurst(const Context& ctx);
void Correct(const Context& ctx);
void Rotate(const Context& ctx);
void Churn(const Context& ctx);
void Registrations(const Context& ctx);
void SlowReaders(const Context& ctx);
void TrickledBodies(const Context& ctx);
void FloodBesideReaders(const Context& ctx);
void ChurnBesideReaders(const Context& ctx);
void OneAddressTakesAll(const Context& ctx);

}  // namespace framechat::bench
