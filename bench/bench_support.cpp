#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/utf8.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

#ifndef FRAMECHAT_BENCH_SERVER
#error "FRAMECHAT_BENCH_SERVER must name the bench server executable"
#endif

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

TempFolder::TempFolder(const std::string& prefix) {
  const char* base = std::getenv("FRAMECHAT_BENCH_TMP");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;  // a leftover folder in /tmp is no reason to fail a benchmark
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const Options& options) : logFile_(options.logFile) {
  // Everything the child needs is prepared before fork: after it, only exec-safe calls.
  std::vector<char*> argv;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string folder = options.workingFolder.string();
  const std::string log = options.logFile.string();
  const pid_t parent = ::getpid();
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : options.cpus) CPU_SET(cpu, &cpus);
  const bool pin = !options.cpus.empty();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A benchmark that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    if (options.fileLimit != 0) {
      rlimit limit{options.fileLimit, options.fileLimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    }
    if (pin && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(124);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(125);
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Stop(std::chrono::seconds(10));
}

ChildProcess::StopResult ChildProcess::Stop(std::chrono::milliseconds grace) {
  StopResult result;
  if (pid_ <= 0) {
    result.exited = true;
    return result;
  }
  const auto start = Clock::now();
  ::kill(pid_, SIGTERM);
  const auto deadline = start + grace;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      result.exited = true;
      result.status = status;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result.status = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.seconds = SecondsBetween(start, Clock::now());
  pid_ = -1;
  return result;
}

std::string ChildProcess::LogTail(std::size_t maxBytes) const {
  std::ifstream in(logFile_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

ProcMemory ReadProcMemory(pid_t pid) {
  ProcMemory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](const char* key) -> long {
      return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    };
    if (line.rfind("VmRSS:", 0) == 0) memory.rssKiB = value("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) memory.hwmKiB = value("VmHWM:");
    if (line.rfind("Threads:", 0) == 0) memory.threads = value("Threads:");
  }
  return memory;
}

double ReadCpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string item;
  auto number = [&](const std::string& digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 4) {
      throw std::invalid_argument("not a core list: " + text);
    }
    return std::stoi(digits);
  };
  while (std::getline(in, item, ',')) {
    const auto dash = item.find('-');
    const int from = number(item.substr(0, dash));
    const int to = dash == std::string::npos ? from : number(item.substr(dash + 1));
    if (to < from || to >= CPU_SETSIZE) throw std::invalid_argument("not a core list: " + text);
    for (int cpu = from; cpu <= to; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) throw std::invalid_argument("not a core list: " + text);
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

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
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    throw std::runtime_error("cannot bind to cores " + CpuListText(cpus) + ": " +
                             std::strerror(errno));
  }
}

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = Loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

rlim_t RaiseFileLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Not allowed above the hard limit: take what there is.
    raised = {limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

ChildProcess StartBenchServer(const BenchServerOptions& options) {
  ChildProcess::Options child;
  child.argv = {FRAMECHAT_BENCH_SERVER, "--port", std::to_string(options.port), "--folder",
                options.folder.string()};
  auto number = [](long long v, bool given) { return given ? std::to_string(v) : ""; };
  // The server runs in its folder: a relative path would land there instead.
  auto path = [](const std::filesystem::path& p) {
    return p.empty() ? "" : std::filesystem::absolute(p).string();
  };
  const bool tls = options.tlsPort != 0;
  const std::pair<const char*, std::string> given[] = {
      {"--threads", number(options.threads, options.threads != 0)},
      {"--lock-stats", path(options.lockStats)},
      {"--max-registrations-per-minute",
       number(options.registrationsPerMinute, options.registrationsPerMinute >= 0)},
      {"--tls-port", number(options.tlsPort, tls)},
      {"--tls-cert", tls ? options.tlsCert.string() : ""},
      {"--tls-key", tls ? options.tlsKey.string() : ""},
      {"--log", path(options.eventLog)},
      {"--flood-rate", number(options.floodRate, options.floodRate >= 0)},
      {"--max-client-memory", number(options.maxClientMemory, options.maxClientMemory >= 0)},
      {"--max-per-address", number(options.maxPerAddress, options.maxPerAddress >= 0)}};
  for (const auto& [option, value] : given) {
    if (value.empty()) continue;
    child.argv.push_back(option);
    child.argv.push_back(value);
  }
  child.workingFolder = options.folder;
  child.logFile = options.folder / "server.log";
  child.fileLimit = options.fileLimit;
  child.cpus = options.cpus;
  ChildProcess server(child);
  if (!WaitForListening(options.port, std::chrono::seconds(10))) {
    std::string tail = server.LogTail();
    server.Stop(std::chrono::seconds(2));
    throw std::runtime_error("bench server did not listen on port " + std::to_string(options.port) +
                             ": " + tail);
  }
  // The probe connection above ends on the server's side a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return server;
}

std::optional<LockStats> ReadLockStats(const std::filesystem::path& file) {
  std::ifstream in(file);
  LockStats stats;
  if (!(in >> stats.p50Ns >> stats.p99Ns >> stats.count) || stats.count < 0) return std::nullopt;
  return stats;
}

FreshServer::FreshServer(const std::string& prefix, BenchServerOptions options,
                         const Accounts& accounts)
    : folder_(prefix), options_(std::move(options)) {
  if (!accounts.empty()) WriteAccountsFile(folder_.path(), accounts);
  options_.folder = folder_.path();
  options_.port = FreeLoopbackPort();
  for (auto* file : {&options_.lockStats, &options_.eventLog}) {
    if (!file->empty() && file->is_relative()) *file = folder_.path() / *file;
  }
  server_ = StartBenchServer(options_);
}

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

Summary Summarize(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value that at least p of the sample does not exceed.
  auto rank = [&](double p) {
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
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void Table::Note(std::string text) { notes_.push_back(std::move(text)); }

void Table::Print() const {
  std::vector<std::vector<std::string>> all = {headers_};
  all.insert(all.end(), rows_.begin(), rows_.end());
  const std::size_t columns = headers_.size();
  std::vector<std::size_t> width(columns, 0);
  for (const auto& row : all) {
    for (std::size_t c = 0; c < columns; ++c) {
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

std::optional<Frame> WaitForFrame(FrameClient& client,
                                  const std::function<bool(const Frame&)>& accept,
                                  Clock::time_point deadline) {
  // Bounded by the deadline: every pass either takes a frame or waits for what is left.
  for (;;) {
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
  return ReplyKind(client, "dengluok", "dengluno", deadline) == "dengluok";
}

bool Register(FrameClient& client, const std::string& name, const std::string& password,
              Clock::time_point deadline) {
  client.SendLines({.fileName = "zhuce.txt", .from = name, .to = "server", .kind = "zhuce"},
                   {name, password});
  return ReplyKind(client, "zhuceok", "zhuceno", deadline) == "zhuceok";
}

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
      const auto next = Clock::now() + interval_;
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

void Probe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<double> Probe::Times(int phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_[phase];
}

Fd RawConnect(uint16_t port, const char* source, bool block,
              const std::function<void(int)>& before) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0));
  if (!fd) return fd;
  if (before) before(fd.get());
  sockaddr_in address = Loopback(0);
  if (source && (::inet_pton(AF_INET, source, &address.sin_addr) != 1 ||
                 ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
    return Fd();
  }
  address = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && block) {
    return Fd();
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Drain(int fd, std::size_t max, std::size_t* got, std::string* into) {
  char buffer[65536];
  std::size_t total = 0;
  while (total < max) {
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

bool ReadUntil(int fd, std::string_view text) {
  std::string got;
  char buffer[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string ChatFrame(const std::string& from, const std::string& to, const std::string& text) {
  const std::string body = from + "\r\n" + to + "\r\n" + text + "\r\n";
  return BuildFrame({.fileName = "chat.txt", .from = from, .to = to, .kind = "chat"}, body);
}

std::filesystem::path FindExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Debian puts daemons in /usr/sbin, which a user's PATH may leave out.
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const auto candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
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
  out.close();
  ChildProcess::Options child;
  child.argv = {executable.string(), "-n", "-f", config.string()};
  child.workingFolder = folder;
  child.logFile = folder / "ngircd.log";
  child.fileLimit = 120000;
  child.cpus = cpus;
  ChildProcess server(child);
  if (!WaitForListening(port, std::chrono::seconds(10)) ||
      (tlsPort != 0 && !WaitForListening(tlsPort, std::chrono::seconds(10)))) {
    throw std::runtime_error("ngircd did not listen: " + server.LogTail());
  }
  return server;
}

void MakeBenchCertificate(const std::filesystem::path& folder) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
      "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  // ngircd runs as this user and reads the key itself.
  std::filesystem::permissions(folder / "key.pem", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
}

}  // namespace framechat::bench
