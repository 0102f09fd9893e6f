#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/frame_client.h"
#include "harness/child_process.h"
#include "harness/loopback.h"
#include "harness/process_figures.h"
#include "harness/temp_folder.h"

// What every benchmark needs beside the harness: its servers, timings, core lists and a table
// to print figures in. Nothing here passes or fails; it measures.
namespace framechat::bench {

using Clock = std::chrono::steady_clock;
// The benchmark's servers and raw clients are the tests' too.
using harness::ChildProcess;
using harness::CpuSeconds;
using harness::Drain;
using harness::FindExecutable;
using harness::FreeLoopbackPort;
using harness::ProcMemory;
using harness::RawConnect;
using harness::ReadProcMemory;
using harness::ReadUntil;
using harness::SendAll;
using harness::SetOption;
using harness::TempFolder;
using harness::WaitForListening;

// Milliseconds between two instants, as a double.
double MillisBetween(Clock::time_point from, Clock::time_point to);
double SecondsBetween(Clock::time_point from, Clock::time_point to);
// Nanoseconds of the steady clock, for stamps that cross threads of this process.
int64_t NowNanos();

// Cores from a list such as "0-7,12"; throws std::invalid_argument on anything else.
std::vector<int> ParseCpuList(const std::string& text);
// The list form of cores, e.g. "0-7,12".
std::string CpuListText(const std::vector<int>& cpus);
// The cores this process may run on.
std::vector<int> AllowedCpus();
// Binds the calling thread, and the threads it starts later, to cpus (nothing when empty).
void PinToCpus(const std::vector<int>& cpus);

// Raises this process's RLIMIT_NOFILE to wanted (the hard limit too when allowed); returns the
// soft limit now in force.
rlim_t RaiseFileLimit(rlim_t wanted);

// How the benchmark's framechat server runs.
struct BenchServerOptions {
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
using Accounts = std::vector<std::pair<std::string, std::string>>;

// The harness server on a port of its own on 127.0.0.1, in a fresh folder of its own (prefix
// names it) as program and working folder, holding accounts from the start; a relative
// lockStats or eventLog lands in that folder. Throws when it does not start within 30 s.
class FreshServer {
 public:
  explicit FreshServer(const std::string& prefix, BenchServerOptions options = {},
                       const Accounts& accounts = {});
  uint16_t port() const { return port_; }
  pid_t pid() const { return server_.pid(); }
  const std::filesystem::path& folder() const { return folder_.path(); }
  const BenchServerOptions& options() const { return options_; }
  ChildProcess::Stopped Stop(std::chrono::milliseconds grace = std::chrono::seconds(30)) {
    return server_.Stop(grace);
  }

 private:
  TempFolder folder_;
  BenchServerOptions options_;
  ChildProcess server_;
  uint16_t port_ = 0;
};

// Debian's ngircd as a child, from a configuration written into folder: listening on
// 127.0.0.1:port, no connection limit, penalties off. Waits until it listens; throws when it
// does not within ten seconds.
ChildProcess StartNgircd(const std::filesystem::path& executable,
                         const std::filesystem::path& folder, uint16_t port,
                         const std::vector<int>& cpus = {}, uint16_t tlsPort = 0,
                         const std::filesystem::path& tlsCert = {},
                         const std::filesystem::path& tlsKey = {});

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

// A chat frame's bytes.
std::string ChatFrame(const std::string& from, const std::string& to, const std::string& text);

}  // namespace framechat::bench
