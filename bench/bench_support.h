#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "client/frame_client.h"

// What every benchmark needs: child processes, their memory, free loopback ports, timings and
// a table to print them in. Nothing here passes or fails; it measures.
namespace framechat::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds between two instants, as a double.
double MillisBetween(Clock::time_point from, Clock::time_point to);
double SecondsBetween(Clock::time_point from, Clock::time_point to);
// Nanoseconds of the steady clock, for stamps that cross threads of this process.
int64_t NowNanos();

// A fresh folder under $FRAMECHAT_BENCH_TMP, or /tmp, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process that this benchmark started. Stopped (SIGTERM, then SIGKILL after a grace
// time) at the latest by the destructor, and told to die with the benchmark if that crashes.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the executable's path
    std::filesystem::path workingFolder;
    std::filesystem::path logFile;  // standard output and error go here
    rlim_t fileLimit = 0;           // RLIMIT_NOFILE set before exec when not 0
    std::vector<int> cpus;          // the cores it may run on (as taskset -c); empty: any
  };
  struct StopResult {
    bool exited = false;  // ended by itself within the grace time
    double seconds = 0;   // from SIGTERM to the end of the process
    int status = 0;       // as waitpid reports it
  };

  ChildProcess() = default;
  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), logFile_(std::move(other.logFile_)) {}
  // The process this one held goes to other, whose end stops it.
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(logFile_, other.logFile_);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  StopResult Stop(std::chrono::milliseconds grace);
  // The last lines of the log, for a report when something went wrong.
  std::string LogTail(std::size_t maxBytes = 2000) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path logFile_;
};

// VmRSS and VmHWM of a process in KiB; -1 when unreadable.
struct ProcMemory {
  long rssKiB = -1;
  long hwmKiB = -1;
  long threads = -1;
};
ProcMemory ReadProcMemory(pid_t pid);

// User plus system CPU time of a process and all its threads so far, in seconds, from its CPU
// clock (finer than /proc's 10 ms ticks); -1 when unreadable.
double ReadCpuSeconds(pid_t pid);

// Cores from a list such as "0-7,12"; throws std::invalid_argument on anything else.
std::vector<int> ParseCpuList(const std::string& text);
// The list form of cores, e.g. "0-7,12".
std::string CpuListText(const std::vector<int>& cpus);
// The cores this process may run on.
std::vector<int> AllowedCpus();
// Binds the calling thread, and the threads it starts later, to cpus (nothing when empty).
void PinToCpus(const std::vector<int>& cpus);

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeLoopbackPort();
// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForListening(uint16_t port, std::chrono::milliseconds timeout);

// Raises this process's RLIMIT_NOFILE to wanted (the hard limit too when allowed); returns the
// soft limit now in force.
rlim_t RaiseFileLimit(rlim_t wanted);

// The framechat bench server as a child, listening on 127.0.0.1:port with folder as program
// and working folder. Waits until it listens; throws when it does not within ten seconds.
struct BenchServerOptions {
  std::filesystem::path folder;
  uint16_t port = 0;
  unsigned threads = 0;  // network threads; 0 keeps the server's own default
  rlim_t fileLimit = 0;
  std::vector<int> cpus = {};  // empty: any core
  // When set, the server writes how long its chats held StateLock to this file at its stop.
  std::filesystem::path lockStats = {};
  // Registrations per address and minute; negative keeps the server's default.
  long registrationsPerMinute = -1;
  // A TLS port beside the plain one (0: none), with its PEM certificate and key.
  uint16_t tlsPort = 0;
  std::filesystem::path tlsCert = {};
  std::filesystem::path tlsKey = {};
  // Flood control's delivered bytes a second per sender (0: off), the clients' memory budget
  // in bytes (0: none), connections per address (0: no cap); negative keeps the default.
  long long floodRate = -1;
  long long maxClientMemory = -1;
  long maxPerAddress = -1;
  std::filesystem::path eventLog = {};  // the server's event log; empty: none
};
ChildProcess StartBenchServer(const BenchServerOptions& options);

using Accounts = std::vector<std::pair<std::string, std::string>>;

// A bench server in a fresh folder of its own (prefix names it), on a free port, holding
// accounts from the start. A relative lockStats or eventLog lands in that folder.
class FreshServer {
 public:
  explicit FreshServer(const std::string& prefix, BenchServerOptions options = {},
                       const Accounts& accounts = {});
  uint16_t port() const { return options_.port; }
  pid_t pid() const { return server_.pid(); }
  const std::filesystem::path& folder() const { return folder_.path(); }
  const BenchServerOptions& options() const { return options_; }
  ChildProcess::StopResult Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
    return server_.Stop(grace);
  }

 private:
  TempFolder folder_;
  BenchServerOptions options_;
  ChildProcess server_;
};

// Debian's ngircd as a child, from a configuration written into folder: listening on
// 127.0.0.1:port, no connection limit, penalties off. Waits until it listens; throws when it
// does not within ten seconds.
ChildProcess StartNgircd(const std::filesystem::path& executable,
                         const std::filesystem::path& folder, uint16_t port,
                         const std::vector<int>& cpus = {}, uint16_t tlsPort = 0,
                         const std::filesystem::path& tlsCert = {},
                         const std::filesystem::path& tlsKey = {});

// A self-signed certificate for 127.0.0.1 and its key (EC P-256), made by the openssl command
// in folder as cert.pem and key.pem. Throws when openssl fails.
void MakeBenchCertificate(const std::filesystem::path& folder);

// What the bench server's --lock-stats file says: how long each chat held StateLock.
struct LockStats {
  double p50Ns = 0;
  double p99Ns = 0;
  long count = 0;
};
// Nothing when the file is missing or not one line of three numbers (the server was killed
// before it could write it).
std::optional<LockStats> ReadLockStats(const std::filesystem::path& file);

// Writes "zh.txt" in folder with accounts in the legacy form: index, name, plain password and
// empty ip and port.
void WriteAccountsFile(const std::filesystem::path& folder, const Accounts& accounts);

// Distribution of a sample, in the sample's unit.
struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
Summary Summarize(std::vector<double> values);

// A table of figures printed with aligned columns; by default figure, value and goal. Columns
// between the first and the last are right-aligned, as numbers read best.
class Table {
 public:
  explicit Table(std::string title, std::vector<std::string> headers = {"figure", "value", "goal"})
      : title_(std::move(title)), headers_(std::move(headers)) {}
  void Row(std::string figure, std::string value, std::string goal = "");
  void Row(std::vector<std::string> cells);
  void Note(std::string text);
  void Print() const;

 private:
  std::string title_;
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
};

// Fixed-point text of a number.
std::string Fixed(double value, int decimals);

// Waits for the first frame that accept takes, dropping the others; nothing at the deadline.
std::optional<Frame> WaitForFrame(FrameClient& client,
                                  const std::function<bool(const Frame&)>& accept,
                                  Clock::time_point deadline);
// Sends a login and waits for its reply; true for "dengluok".
bool Login(FrameClient& client, const std::string& name, const std::string& password,
           Clock::time_point deadline);
// Sends a registration and waits for its reply; true for "zhuceok".
bool Register(FrameClient& client, const std::string& name, const std::string& password,
              Clock::time_point deadline);
// Sends a heartbeat and waits for its reply; its round trip in ms, or nothing at the deadline.
std::optional<double> Heartbeat(FrameClient& client, Clock::time_point deadline);
// Connects and waits for a heartbeat's reply, so that the server has accepted the connection
// before the next one comes. The server listens with a backlog of 15: connects that outrun its
// accept loop are dropped and retried by TCP after a second.
FrameClient ConnectAccepted(uint16_t port);

// Runs probe on a thread of its own every interval (at once again after a late one) and files
// each figure it returns (a round trip, a reading) under the phase set when it began; nothing
// or a throw counts as lost.
class Probe {
 public:
  Probe(std::chrono::milliseconds interval, std::function<std::optional<double>()> probe)
      : interval_(interval), probe_(std::move(probe)) {}
  ~Probe() { Stop(); }
  void Start();
  void SetPhase(int phase) { phase_ = phase; }
  void Stop();
  std::vector<double> Times(int phase);
  int lost() const { return lost_; }

 private:
  const std::chrono::milliseconds interval_;
  const std::function<std::optional<double>()> probe_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0}, lost_{0};
  std::mutex mutex_;
  std::vector<double> times_[3];
};

// Raw sockets, for clients that break the protocol or must not wait for it.
// A TCP connection to 127.0.0.1:port, bound to source when given; empty on failure. Without
// block, the connect is not waited for. before sets the socket's options ahead of the connect.
Fd RawConnect(uint16_t port, const char* source = nullptr, bool block = true,
              const std::function<void(int)>& before = nullptr);
// A socket option that is a plain value.
template <typename T>
void SetOption(int fd, int level, int name, const T& value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}
bool SendAll(int fd, std::string_view bytes);
// Reads up to max bytes that are there, without waiting; false once the peer has closed.
bool Drain(int fd, std::size_t max, std::size_t* got = nullptr, std::string* into = nullptr);
// Reads, waiting, until text has come; false when the connection ends first.
bool ReadUntil(int fd, std::string_view text);
// A chat frame's bytes.
std::string ChatFrame(const std::string& from, const std::string& to, const std::string& text);

// The path of an executable on PATH or in the usual system folders, or empty.
std::filesystem::path FindExecutable(const std::string& name);

}  // namespace framechat::bench
