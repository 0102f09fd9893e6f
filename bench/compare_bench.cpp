// Every benchmark scenario, from one executable: framechat beside ngircd through their wire
// protocols, and framechat alone under uploads, login floods and attacks.
//
//   framechat-bench-compare [--only NAME,...] [--no-ngircd] [--server-cpus LIST]
//                           [--client-cpus LIST] [--loops K] [scenario options]
//
// Whatever server binary the build made is measured: each scenario starts it as a child on a
// free loopback port, in a fresh folder. In the scenarios beside ngircd both servers run bound
// to the same cores (as `taskset -c LIST` would), the load generator on the others.

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "bench/bench_support.h"
#include "bench/compare.h"

namespace framechat::bench {
namespace {

// What --only takes: a scenario's name or its group's.
struct Scenario {
  const char* name;
  const char* group;  // "compare" runs beside ngircd, bound to cores; the others alone
  const char* measures;
  void (*run)(const Context&);
  const char* options;
};

// A scenario over TLS: the servers' TLS ports, the clients speaking TLS to them.
template <void (*run)(const Context&)>
void OverTls(const Context& ctx) {
  Context tls = ctx;
  tls.tls = true;
  run(tls);
}

const Scenario kScenarios[] = {
    {"fanout", "compare", "chat to everyone: deliveries/s, latency, CPU per delivery, StateLock",
     Fanout, "--sizes --window --bytes --seconds"},
    {"pairs", "compare", "one-to-one ping-pong: msgs/s, round trips, CPU per message, StateLock",
     Pairs, "--pairs --window --bytes --seconds"},
    {"bad", "compare", "a slow and a stuck reader beside a talker: share received, heartbeats", Bad,
     "--bad-seconds"},
    {"storm", "compare", "clients register and log in at once: until all hold the final list",
     Storm, "--storm --storm-seconds"},
    {"idle", "compare", "idle connections: memory each, threads, wakes, heartbeats, stop time",
     Idle, "--idle"},
    {"burst", "compare", "connect bursts from 8 threads: connects/s, SYN retries, stop time",
     Burst, "--bursts --burst-seconds"},
    {"tlsfanout", "compare", "fanout over TLS", OverTls<Fanout>, "as fanout"},
    {"tlspairs", "compare", "pairs over TLS", OverTls<Pairs>, "as pairs"},
    {"handshakes", "compare", "TLS handshakes back to back: handshakes/s, CPU per handshake",
     OverTls<Handshakes>, "--handshake-seconds"},
    {"upload", "alone", "one upload of kind file: MB/s, server memory above idle, stored file",
     Upload, "--mib"},
    {"login", "alone", "registrations/s with the limit and without, logins/s, heartbeats meanwhile",
     LoginFlood, "--preload --login-clients --accounts"},
    {"guess", "throttle",
     "guessers and other login attacks beside a victim: her login time, theirs", BesideVictim,
     "--throttle-seconds --guess-connections"},
    {"budget", "attack",
     "slow readers of distinct 1 MiB chats, trickled 1 MiB bodies: memory against the budget",
     Budget, "--scale --attack-seconds --budget-mib"},
    {"flood", "attack", "1 MiB chats to everyone beside slow readers: who keeps a connection",
     FloodBesideReaders, "--attack-seconds"},
    {"churn", "attack", "connects beside 200 and 5,000 readers: list pushes, refusals", Churn,
     "--scale --attack-seconds"},
    {"oneaddress", "attack", "one address takes every descriptor: another address served",
     OneAddressTakesAll, ""},
};

const Flag<Options> kFlags[] = {
    {"--server-threads", 1, 1024, &Options::serverThreads},
    {"--loops", 1, 64, &Options::loops},
    {"--sizes", 1, 5000, nullptr, nullptr, &Options::sizes},
    {"--pairs", 1, 2000, nullptr, nullptr, &Options::pairs},
    {"--window", 1, 65536, &Options::window},
    {"--bytes", 48, 4096, &Options::messageBytes},
    {"--seconds", 1, 120, &Options::seconds},
    {"--bad-seconds", 2, 300, &Options::badSeconds},
    {"--storm", 1, 10000, &Options::storm},
    {"--storm-seconds", 1, 600, &Options::stormSeconds},
    {"--idle", 1, 100000, &Options::idle},
    {"--bursts", 8, 20000, nullptr, nullptr, &Options::bursts},
    {"--burst-seconds", 1, 300, &Options::burstSeconds},
    {"--handshake-seconds", 1, 300, &Options::handshakeSeconds},
    {"--guess-connections", 1, 1000, &Options::guessConnections},
    // A frame's byte count is a signed 32-bit number.
    {"--mib", 1, 2047, &Options::uploadMiB},
    {"--preload", 0, 1000000, &Options::preload},
    {"--login-clients", 1, 1000, &Options::loginClients},
    {"--accounts", 1, 100000, &Options::accounts},
    {"--throttle-seconds", 1, 600, &Options::throttleSeconds},
    {"--scale", 0.001, 100, nullptr, &Options::scale},
    {"--attack-seconds", 1, 600, nullptr, &Options::attackSeconds},
    {"--budget-mib", 1, 1 << 20, &Options::budgetMiB},
};

int Usage() {
  std::cerr << "usage: framechat-bench-compare [--only NAME,...] [--no-ngircd] "
               "[--server-cpus LIST] [--client-cpus LIST] [options]\n\nscenarios (--only takes "
               "a name or a group; none: all):\n";
  for (const Scenario& s : kScenarios) {
    std::cerr << "  " << s.name << std::string(13 - std::strlen(s.name), ' ') << s.group << ": "
              << s.measures << (*s.options ? "; " : "") << s.options << "\n";
  }
  std::cerr << "\noptions (range, default):\n" << FlagsHelp(kFlags);
  return 2;
}

bool Selected(const Options& o, const Scenario& s) {
  return o.only.empty() || o.only.count(s.name) || o.only.count(s.group);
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
            << " event loops) beside ngircd; RLIMIT_NOFILE " << files << "; ngircd "
            << (ctx.ngircd.empty() ? "-" : ctx.ngircd.string()) << std::endl;
  TempFolder certificate("framechat-compare-tls");
  ctx.certificate = {certificate.path() / "cert.pem", certificate.path() / "key.pem"};
  MakeBenchCertificate(certificate.path());
  for (const Scenario& s : kScenarios) {
    if (!Selected(o, s)) continue;
    // Alone, the benchmark and its server may use every core, as a server on its own would.
    PinToCpus(std::strcmp(s.group, "compare") == 0 ? o.clientCpus : allowed);
    const auto start = Clock::now();
    try {
      s.run(ctx);
    } catch (const std::exception& e) {
      std::cout << s.name << ": " << e.what() << std::endl;
    }
    std::cout << "(" << s.name << ": " << Fixed(SecondsBetween(start, Clock::now()), 0) << " s)"
              << std::endl;
  }
  return 0;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-ngircd") {
      o.ngircd = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (flag == "--only") {
      for (const std::string& item : Items(value)) {
        if (std::none_of(std::begin(kScenarios), std::end(kScenarios),
                         [&](const Scenario& s) { return item == s.name || item == s.group; })) {
          throw std::invalid_argument("unknown scenario " + item);
        }
        o.only.insert(item);
      }
    } else if (flag == "--server-cpus" || flag == "--client-cpus") {
      (flag == "--server-cpus" ? o.serverCpus : o.clientCpus) = ParseCpuList(value);
    } else if (!SetFlag(kFlags, flag, value, o)) {
      return Usage();
    }
  }
  return Run(o);
}

}  // namespace

}  // namespace framechat::bench

int main(int argc, char** argv) {
  try {
    return framechat::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "framechat-bench-compare: " << e.what() << "\n";
    return 1;
  }
}
