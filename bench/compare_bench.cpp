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

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include "bench/bench_support.h"
#include "harness/certificates.h"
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
    {"burst", "compare", "connect bursts from 8 threads: connects/s, SYN retries, stop time", Burst,
     "--bursts --burst-seconds"},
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

// The scenarios, a line each, for the help.
std::string ScenarioList() {
  std::string text = "Scenarios, their groups, what they measure and their options:\n";
  for (const Scenario& s : kScenarios) {
    text += "  " + std::string(s.name) + std::string(13 - std::strlen(s.name), ' ') + s.group +
            ": " + s.measures + (*s.options ? "; " : "") + s.options + "\n";
  }
  return text;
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
  const harness::TestCertificates certificates;
  if (!certificates.error().empty()) throw std::runtime_error(certificates.error());
  ctx.certificate = {certificates.Cert("self"), certificates.Key("self")};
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
  CLI::App app("Every benchmark scenario, framechat beside ngircd and framechat alone.",
               "framechat-bench-compare");
  app.option_defaults()->always_capture_default();
  app.footer(ScenarioList());
  std::set<std::string> names;
  for (const Scenario& s : kScenarios) names.insert({s.name, s.group});
  app.add_option("--only", o.only, "scenarios or groups to run (below); none: all")
      ->type_name("NAME,...")
      ->default_str("")
      ->delimiter(',')
      ->check(CLI::IsMember(names).description(""));
  app.add_flag_callback(
      "--no-ngircd", [&o] { o.ngircd = false; }, "framechat alone");
  const auto cores = [&app](const char* name, std::vector<int>& field) {
    const auto parse = [name, &field](const std::string& text) {
      try {
        field = ParseCpuList(text);
      } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(name, e.what());
      }
    };
    app.add_option_function<std::string>(
           name, parse, "cores such as 0-7,12; none: the servers half of them, the load the rest")
        ->type_name("LIST");
  };
  cores("--server-cpus", o.serverCpus);
  cores("--client-cpus", o.clientCpus);
  // A whole or a real number, as low and high are; what is not one is refused as such, not as
  // out of range.
  const auto number = [&app](const char* name, auto& field, auto low, auto high) {
    return app.add_option(name, field)
        ->check(CLI::TypeValidator<decltype(low)>(""))
        ->check(CLI::Range(low, high));
  };
  number("--server-threads", o.serverThreads, 1, 1024)->description("0: the server's default");
  number("--loops", o.loops, 1, 64)->description("0: one per client core, at most 8");
  number("--sizes", o.sizes, 1, 5000)->delimiter(',');
  number("--pairs", o.pairs, 1, 2000)->delimiter(',');
  number("--window", o.window, 1, 65536);
  number("--bytes", o.messageBytes, 48, 4096);
  number("--seconds", o.seconds, 1, 120);
  number("--bad-seconds", o.badSeconds, 2, 300);
  number("--storm", o.storm, 1, 10000);
  number("--storm-seconds", o.stormSeconds, 1, 600);
  number("--idle", o.idle, 1, 100000);
  number("--bursts", o.bursts, 8, 20000)->delimiter(',');
  number("--burst-seconds", o.burstSeconds, 1, 300);
  number("--handshake-seconds", o.handshakeSeconds, 1, 300);
  number("--guess-connections", o.guessConnections, 1, 1000);
  // A frame's byte count is a signed 32-bit number.
  number("--mib", o.uploadMiB, 1, 2047);
  number("--preload", o.preload, 0, 1000000);
  number("--login-clients", o.loginClients, 1, 1000);
  number("--accounts", o.accounts, 1, 100000);
  number("--throttle-seconds", o.throttleSeconds, 1, 600);
  number("--scale", o.scale, 0.001, 100.0);
  number("--attack-seconds", o.attackSeconds, 1.0, 600.0);
  number("--budget-mib", o.budgetMiB, 1, 1 << 20);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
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
