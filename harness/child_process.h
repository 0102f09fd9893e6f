#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Whole programs that tests and benchmarks start: the server, the client, framechatctl, ngircd.
namespace framechat::harness {

// How a child is started. Everything here is prepared before the fork: the child of a process
// with other threads may not allocate, so between fork and exec it only makes system calls.
struct Launch {
  std::vector<std::string> argv = {};  // argv[0] is the executable's path
  std::filesystem::path folder = {};   // the working folder; empty: this process's
  std::filesystem::path input = {};    // standard input from this file; empty: /dev/null
  std::filesystem::path output = {};   // standard output to this file, made anew; empty: /dev/null
  std::filesystem::path errors = {};   // standard error to this file; empty: with standard output
  int inputFd = -1;   // standard input from this descriptor of ours instead of the file
  int outputFd = -1;  // standard output to this descriptor of ours instead of the file
  // Changes to this process's environment: "NAME=value" sets NAME, a bare "NAME" removes it.
  std::vector<std::string> environment = {};
  // Resource limits, soft and hard alike. One above the hard limit that may not be raised
  // takes the hard limit instead.
  std::vector<std::pair<int, rlim_t>> limits = {};
  std::vector<int> cpus = {};     // the cores it may run on, as taskset -c; empty: any
  std::vector<int> inherit = {};  // descriptors it keeps, at the same numbers; the others close
  bool newSession = false;        // no controlling terminal, so nothing can prompt on one
  // With newSession: standard input, a terminal, becomes the session's controlling terminal,
  // so that keys typed on it send signals.
  bool controllingTerminal = false;
  uid_t user = static_cast<uid_t>(-1);  // user and group id to run as; -1: ours
};

// A child process, always reaped: by Wait, Stop or Kill, or by the destructor, which kills it.
// Its signals start at their defaults, and it gets SIGTERM if the thread that started it ends
// first, so a crashed test or benchmark leaves no server behind.
class ChildProcess {
 public:
  struct Stopped {
    bool exited = false;  // ended by itself within the grace time
    double seconds = 0;   // from SIGTERM to the end of the process
    int status = -1;      // as ExitStatus tells it
  };

  ChildProcess() = default;
  // Throws std::system_error when a file cannot be opened or the fork fails. An exec that
  // fails ends the child with status 127.
  explicit ChildProcess(const Launch& launch);
  ~ChildProcess() { Kill(); }
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  // The process this one held goes to other, whose end kills it.
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(status_, other.status_);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The status once it has ended (it is reaped then); nothing while it runs.
  std::optional<int> Ended();
  // Waits for the end; -1 when it still runs after guard, and it is killed (Ended then tells
  // how the kill ended it).
  int Wait(std::chrono::milliseconds guard);
  // SIGTERM, then SIGKILL once grace has passed.
  Stopped Stop(std::chrono::milliseconds grace);
  void Kill();
  void Signal(int signal) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The exit code, or 128 + the signal that ended the process, from a status of waitpid.
int ExitStatus(int waitStatus);

// The path of an executable on PATH or in the usual system folders, or empty.
std::filesystem::path FindExecutable(const std::string& name);

}  // namespace framechat::harness
