#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// What the scenarios of framechat-bench-compare share: the run's options and what it found.
// The table of scenarios is in compare_bench.cpp.
namespace framechat::bench {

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
  int guessConnections = 32;
  int uploadMiB = 1024;
  int preload = 10000;
  int loginClients = 50;
  int accounts = 1000;
  int throttleSeconds = 10;
  double scale = 1.0;
  double attackSeconds = 16;
  int budgetMiB = 1024;
};

// One self-signed certificate for 127.0.0.1, for both servers' TLS ports.
struct TlsFiles {
  std::filesystem::path cert, key;
};

struct Context {
  Options options;
  std::filesystem::path ngircd;  // empty: framechat alone
  int loops = 4;
  TlsFiles certificate;
  bool tls = false;  // the servers serve TLS and the clients use it
};

// The scenarios; each prints its tables.
void Fanout(const Context& ctx);
void Pairs(const Context& ctx);
void Bad(const Context& ctx);
void Storm(const Context& ctx);
void Idle(const Context& ctx);
void Burst(const Context& ctx);
void Handshakes(const Context& ctx);
void Upload(const Context& ctx);
void LoginFlood(const Context& ctx);
void BesideVictim(const Context& ctx);
void Churn(const Context& ctx);
void Budget(const Context& ctx);
void FloodBesideReaders(const Context& ctx);
void OneAddressTakesAll(const Context& ctx);

}  // namespace framechat::bench
