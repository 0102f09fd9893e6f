/*
 * Launches framechat or ngircd as a child process, talks to framechat over its frame protocol and
 * turns timings into percentiles and aligned text tables. A server is handed out only when ready:
 * FreshServer needs a port from the harness, StartNgircd waits until its ports listen, and both
 * quote the end of the server's log when they throw. Login, Register and Heartbeat each send one
 * frame and then wait in WaitForFrame, which drops other frames until an absolute deadline. Probe
 * repeats a measurement on its own thread and shares the samples under a mutex. Set-up that cannot
 * go on throws, while a reply that stays out gives false or an empty optional.
 */
#include "bench/bench_support.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/utf8.h"
#include "harness/server_child.h"
#include "harness/temp_folder.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat::bench {

double MillisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Expands each comma-separated item, then sorts and removes repeats: "0-2,1,5" becomes 0,1,2,1,5
// and finally 0,1,2,5. CpuListText relies on this ascending order to fold cores back into ranges.
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string item;
  // Checks the digits before std::stoi, which would accept leading blanks, a sign or trailing
  // text. The limit of four digits also rules out overflow. Half-open ranges such as "3-" or "-3"
  // fail here as an empty number.
  auto number = [&](const std::string& digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 4) {
      throw std::invalid_argument("not a core list: " + text);
    }
    return std::stoi(digits);
  };
  while (std::getline(in, item, ',')) {
    const auto dash = item.find('-');
    // Without a dash, substr gets npos and takes the whole item, so a single core becomes a range
    // of one.
    const int from = number(item.substr(0, dash));
    const int to = dash == std::string::npos ? from : number(item.substr(dash + 1));
    // A core at or above CPU_SETSIZE has no bit in the fixed-size cpu_set_t that PinToCpus fills.
    // A backward range such as "7-3" is refused too.
    if (to < from || to >= CPU_SETSIZE) throw std::invalid_argument("not a core list: " + text);
    for (int cpu = from; cpu <= to; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) throw std::invalid_argument("not a core list: " + text);
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

// Extends each run while the next core is one higher. For 0,1,2,5 the first run ends at index 2
// and gives "0-2", then the last entry adds ",5". Unsorted input is not rejected; it just folds
// less.
std::string CpuListText(const std::vector<int>& cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(cpus[i]);
    if (j > i) text += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return text;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed query looks like an empty list, which PinToCpus takes as "leave the affinity alone".
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void PinToCpus(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The cores must be below CPU_SETSIZE, as those from ParseCpuList and AllowedCpus are.
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    throw std::runtime_error("cannot bind to cores " + CpuListText(cpus) + ": " +
                             std::strerror(errno));
  }
}

rlim_t RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A limit that is already high enough is left as it is, so this never lowers the soft limit.
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  // The maximum keeps the hard limit from dropping, which an unprivileged process could not undo.
  // With soft 1024, hard 4096 and 20000 wanted, an unprivileged process fails here and ends up
  // with 4096.
  rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Not allowed above the hard limit: take what there is.
    raised = {limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back from the kernel, so the caller can compare it with what it wanted.
  return limit.rlim_cur;
}

std::optional<LockStats> ReadLockStats(const std::filesystem::path& file) {
  std::ifstream in(file);
  LockStats stats;
  // The order p50, p99, count is fixed, and a missing file fails at the first number. A count of
  // zero is passed on, so callers must allow for it.
  if (!(in >> stats.p50Ns >> stats.p99Ns >> stats.count) || stats.count < 0) return std::nullopt;
  return stats;
}

namespace {

// The end of a server's log, for a report when it did not start.
std::string LogTail(const std::filesystem::path& log) {
  const std::string all = harness::ReadFile(log);
  // The cut is by bytes and may fall in the middle of a line.
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

// The accounts file and the full paths of the log files must be settled before the argument list
// is built, and the arguments before the launch. folder_ is declared ahead of server_, so the
// folder object is destroyed after the process object.
FreshServer::FreshServer(const std::string& prefix, BenchServerOptions options,
                         const Accounts& accounts)
    : folder_(prefix), options_(std::move(options)) {
  // Even an empty one: start-up reports a missing accounts file, and a benchmark wants a quiet
  // start.
  WriteAccountsFile(folder_.path(), accounts);
  // Changes the stored options as well, so that options().lockStats later names the file the
  // server really writes. An empty path stays empty and means the option was not asked for.
  for (auto* file : {&options_.lockStats, &options_.eventLog}) {
    if (!file->empty() && file->is_relative()) *file = folder_.path() / *file;
  }
  harness::Launch child;
  child.argv = {"--port", "0", "--folder", folder_.path().string()};
  // An empty string means "leave this option out". The given flag keeps a real zero apart from
  // "not set": a floodRate of 0 is passed as "0", while -1 yields no option at all.
  auto number = [](long long v, bool given) { return given ? std::to_string(v) : ""; };
  const bool tls = options_.tlsPort != 0;
  const std::pair<const char*, std::string> given[] = {
      {"--threads", number(options_.threads, options_.threads != 0)},
      {"--lock-stats", options_.lockStats.string()},
      {"--max-registrations-per-minute",
       number(options_.registrationsPerMinute, options_.registrationsPerMinute >= 0)},
      {"--tls-port", number(options_.tlsPort, tls)},
      {"--tls-cert", tls ? options_.tlsCert.string() : ""},
      {"--tls-key", tls ? options_.tlsKey.string() : ""},
      {"--log", options_.eventLog.string()},
      {"--flood-rate", number(options_.floodRate, options_.floodRate >= 0)},
      {"--max-client-memory", number(options_.maxClientMemory, options_.maxClientMemory >= 0)},
      {"--max-per-address", number(options_.maxPerAddress, options_.maxPerAddress >= 0)}};
  for (const auto& [option, value] : given) {
    if (value.empty()) continue;
    child.argv.push_back(option);
    child.argv.push_back(value);
  }
  child.folder = folder_.path();
  child.output = folder_.path() / "server.log";
  if (options_.fileLimit != 0) child.limits = {{RLIMIT_NOFILE, options_.fileLimit}};
  child.cpus = options_.cpus;
  harness::ServerChild started = harness::StartHarnessServer(child, std::chrono::seconds(30));
  // Port 0 marks a server that did not come up.
  if (started.port == 0)
    throw std::runtime_error("the server did not start: " + LogTail(child.output));
  server_ = std::move(started.process);
  port_ = started.port;
}

// Each account takes five lines numbered from 1, so ("ann", "pw") as the first becomes "1", "ann",
// "pw" and two empty lines.
void WriteAccountsFile(const std::filesystem::path& folder, const Accounts& accounts) {
  Lines lines;
  lines.reserve(accounts.size() * 5);
  int index = 1;
  for (const auto& [name, password] : accounts) {
    lines.push_back(std::to_string(index++));
    lines.push_back(name);
    lines.push_back(password);
    lines.push_back("");
    lines.push_back("");
  }
  WriteExchangeFile(folder / "zh.txt", lines);
}

// Takes the sample by value because it sorts it. An empty sample gives zeros with count 0, so
// callers check count before they show a figure.
Summary Summarize(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value that at least p of the sample does not exceed.
  auto rank = [&](double p) {
    // For ten values p50 is rank 5, index 4, and p99 is ceil(9.9) = 10, the maximum. The clamp
    // keeps the rank within the sample whatever p is.
    std::size_t r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.max = values.back();
  return s;
}

void Table::Row(std::string figure, std::string value, std::string goal) {
  Row({std::move(figure), std::move(value), std::move(goal)});
}

void Table::Row(std::vector<std::string> cells) {
  // Pads a short row with empty cells and drops surplus ones, so Print can index each column of
  // each row unchecked.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void Table::Note(std::string text) { notes_.push_back(std::move(text)); }

// Goes over the rows twice, first for the column widths and then to print. The headers are row 0,
// so they count towards the widths.
void Table::Print() const {
  std::vector<std::vector<std::string>> all = {headers_};
  all.insert(all.end(), rows_.begin(), rows_.end());
  const std::size_t columns = headers_.size();
  std::vector<std::size_t> width(columns, 0);
  for (const auto& row : all) {
    for (std::size_t c = 0; c < columns; ++c) {
      // Measured in display columns rather than bytes, since Chinese text has more bytes than
      // columns and would skew the table.
      width[c] = std::max(width[c], DisplayWidth(row[c]));
    }
  }
  auto rule = [&] {
    std::string line = "+";
    for (std::size_t w : width) line += std::string(w + 2, '-') + "+";
    std::cout << line << "\n";
  };
  std::cout << "\n" << title_ << "\n";
  rule();
  for (std::size_t r = 0; r < all.size(); ++r) {
    std::cout << "|";
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string& cell = all[r][c];
      // Cannot go below zero, because width[c] is the maximum over these same cells.
      std::string pad(width[c] - DisplayWidth(cell), ' ');
      const bool right = c > 0 && c + 1 < columns;
      std::cout << " " << (right ? pad + cell : cell + pad) << " |";
    }
    std::cout << "\n";
    if (r == 0) rule();
  }
  rule();
  for (const std::string& note : notes_) std::cout << "  " << note << "\n";
  std::cout.flush();
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Frames that accept turns down are gone for later callers too, so a caller must not wait for one
// frame while it still needs another.
std::optional<Frame> WaitForFrame(FrameClient& client,
                                  const std::function<bool(const Frame&)>& accept,
                                  Clock::time_point deadline) {
  // Bounded by the deadline: every pass either takes a frame or waits for what is left.
  for (;;) {
    // The cast cuts towards zero, so less than a millisecond left already counts as the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Frame> frame = client.Receive(left);
    if (!frame) return std::nullopt;
    if (accept(*frame)) return frame;
  }
}

namespace {

// The kind of the reply that is yes or no, or nothing at the deadline.
std::optional<std::string> ReplyKind(FrameClient& client, const char* yes, const char* no,
                                     Clock::time_point deadline) {
  auto reply = WaitForFrame(
      client, [&](const Frame& f) { return f.kind() == yes || f.kind() == no; }, deadline);
  if (!reply) return std::nullopt;
  return reply->kind();
}

}  // namespace

bool Login(FrameClient& client, const std::string& name, const std::string& password,
           Clock::time_point deadline) {
  client.SendLines({.fileName = "denglu.txt", .from = name, .to = "server", .kind = "denglu"},
                   {name, password});
  // An empty optional never equals a string, so a timeout and a refusal both give false.
  return ReplyKind(client, "dengluok", "dengluno", deadline) == "dengluok";
}

bool Register(FrameClient& client, const std::string& name, const std::string& password,
              Clock::time_point deadline) {
  client.SendLines({.fileName = "zhuce.txt", .from = name, .to = "server", .kind = "zhuce"},
                   {name, password});
  return ReplyKind(client, "zhuceok", "zhuceno", deadline) == "zhuceok";
}

// Any "xintiaos.txt" is taken as the reply, so have one heartbeat out at a time per client: a late
// reply to an earlier one would otherwise end this one too soon.
std::optional<double> Heartbeat(FrameClient& client, Clock::time_point deadline) {
  const auto start = Clock::now();
  client.SendLines({.fileName = "xintiao.txt", .from = "client", .to = "server", .kind = "xintiao"},
                   {});
  auto reply = WaitForFrame(
      client, [](const Frame& f) { return f.header.fileName == "xintiaos.txt"; }, deadline);
  if (!reply) return std::nullopt;
  return MillisBetween(start, Clock::now());
}

FrameClient ConnectAccepted(uint16_t port) {
  FrameClient client = FrameClient::Connect("127.0.0.1", port);
  if (!Heartbeat(client, Clock::now() + std::chrono::seconds(30))) {
    throw std::runtime_error("no heartbeat reply on a new connection");
  }
  return client;
}

void Probe::Start() {
  thread_ = std::thread([this] {
    while (!stop_) {
      // Taken before the probe runs, so the interval counts from start to start and the probe's
      // own time does not stretch it.
      const auto next = Clock::now() + interval_;
      // Read once before probing, so a sample that spans a SetPhase stays with the old phase. It
      // indexes times_, so phases must be 0 to 2.
      const int phase = phase_;
      std::optional<double> ms;
      try {
        ms = probe_();
      } catch (const std::exception&) {
      }
      if (ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        times_[phase].push_back(*ms);
      } else {
        ++lost_;
      }
      std::this_thread::sleep_until(next);
    }
  });
}

// Waits for the running probe and the rest of its interval. A second call finds nothing to join,
// so the destructor may follow an explicit Stop. stop_ is not reset, so a stopped probe does not
// run again.
void Probe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<double> Probe::Times(int phase) {
  // The copy is made under the lock, so samples can be read while the probe still adds to them.
  std::lock_guard<std::mutex> lock(mutex_);
  return times_[phase];
}

std::string ChatFrame(const std::string& from, const std::string& to, const std::string& text) {
  // Sender and recipient appear both here as body lines and in the frame header.
  const std::string body = from + "\r\n" + to + "\r\n" + text + "\r\n";
  return BuildFrame({.fileName = "chat.txt", .from = from, .to = to, .kind = "chat"}, body);
}

ChildProcess StartNgircd(const std::filesystem::path& executable,
                         const std::filesystem::path& folder, uint16_t port,
                         const std::vector<int>& cpus, uint16_t tlsPort,
                         const std::filesystem::path& tlsCert,
                         const std::filesystem::path& tlsKey) {
  const auto config = folder / "ngircd.conf";
  std::ofstream out(config);
  out << "[Global]\n"
      << "Name = bench.framechat.test\n"
      << "Info = framechat benchmark yardstick\n"
      << "Listen = 127.0.0.1\n"
      << "Ports = " << port << "\n"
      << "PidFile = " << (folder / "ngircd.pid").string() << "\n"
      << "MotdPhrase = bench\n"
      << "ServerUID = " << ::getuid() << "\n"
      << "ServerGID = " << ::getgid() << "\n"
      << "[Limits]\n"
      // No limit, so that the connection pool grows as needed: a fixed limit makes ngircd
      // allocate and scan a pool that large on every pass of its loop (at 20000, a tenth of
      // its fan-out throughput).
      << "MaxConnections = 0\n"
      << "MaxConnectionsIP = 0\n"
      << "MaxJoins = 10\n"
      << "MaxNickLength = 16\n"
      // Penalties throttle a client that sends more than a few hundred bytes a second, the
      // benchmark's senders included; 0 turns them off.
      << "MaxPenaltyTime = 0\n"
      << "PingTimeout = 600\n"
      << "PongTimeout = 600\n"
      << "[Options]\n"
      << "PAM = no\n"
      << "DNS = no\n"
      << "Ident = no\n";
  if (tlsPort != 0) {
    out << "[SSL]\n"
        << "CertFile = " << tlsCert.string() << "\n"
        << "KeyFile = " << tlsKey.string() << "\n"
        << "Ports = " << tlsPort << "\n";
  }
  // Flushes the configuration to disk before the child starts to read it.
  out.close();
  harness::Launch child;
  // -n keeps ngircd in the foreground, so the child's pid stays the server's own for signals and
  // CPU readings.
  child.argv = {executable.string(), "-n", "-f", config.string()};
  child.folder = folder;
  child.output = folder / "ngircd.log";
  child.limits = {{RLIMIT_NOFILE, 120000}};
  child.cpus = cpus;
  ChildProcess server(child);
  // The TLS port gets a wait of its own, so a start with TLS may take up to twenty seconds before
  // it fails.
  if (!WaitForListening(port, std::chrono::seconds(10)) ||
      (tlsPort != 0 && !WaitForListening(tlsPort, std::chrono::seconds(10)))) {
    throw std::runtime_error("ngircd did not listen: " + LogTail(child.output));
  }
  return server;
}

}  // namespace framechat::bench
