// The headless server for the fault tests and the benchmarks, run as a child whose limits the
// test sets before exec and whose memory and CPU a benchmark reads from /proc. It reads
// framechat-server's command line, listens on 127.0.0.1 unless told otherwise, and has two
// options of its own:
//
//   framechat-harness-server [--ready-fd FD] [--lock-stats FILE] [framechat-server's options]
//
// --ready-fd: once start-up has finished, the port it listens on is written to FD as decimal
// text and the descriptor is closed.
// --lock-stats: at the stop, the median and 99th percentile of the time each chat held the
// server's lock, in nanoseconds, and the number of chats: "P50 P99 COUNT".
//
// SIGTERM saves and stops as the window's close does; the exit status is the headless host's.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_host.h"
#include "app/process_memory.h"
#include "app/server_program.h"
#include "base/event_log.h"

namespace {

// Keeps how long each chat held StateLock, in nanoseconds.
class ChatLockTimes : public framechat::ChatLockObserver {
 public:
  // Room for every sample at once, so that no chat pays for the vector growing under the lock;
  // its pages are touched only as samples come.
  ChatLockTimes() { samples_.reserve(kMaxSamples); }

  // Called with StateLock held: the calls never overlap.
  void ChatLockHeld(std::chrono::nanoseconds held) override {
    if (samples_.size() < kMaxSamples) {
      samples_.push_back(static_cast<uint32_t>(std::min<int64_t>(held.count(), UINT32_MAX)));
    }
  }

  // "p50_ns p99_ns count", for the benchmark to read once the server has stopped.
  void Write(const std::filesystem::path& file) {
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      return samples_.empty() ? 0u : samples_[static_cast<std::size_t>(q * (samples_.size() - 1))];
    };
    std::ofstream out(file);
    out << at(0.5) << " " << at(0.99) << " " << samples_.size() << "\n";
  }

 private:
  // Enough for minutes of chat at full speed; later ones are not recorded.
  static constexpr std::size_t kMaxSamples = 1 << 24;
  std::vector<uint32_t> samples_;
};

// Writes the port to fd once the host listens, then closes fd. Bounded: a start-up that never
// ends is the test's hang guard's business.
void AnnouncePort(const framechat::HeadlessHost& host, int fd, const std::atomic<bool>& ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && host.port() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (host.port() != 0) {
    const std::string text = std::to_string(host.port());
    (void)!::write(fd, text.data(), text.size());
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace framechat;
  const std::string program = "framechat-harness-server";
  LimitAllocatorArenas();  // as the real server does
  std::vector<std::string> args = {"--listen", "127.0.0.1"};
  args.insert(args.end(), argv + 1, argv + argc);
  ServerLaunch launch = ReadServerCommandLine(program, args, {"--ready-fd", "--lock-stats"});
  if (launch.exitStatus) return *launch.exitStatus;
  std::optional<int> readyFd;
  if (const auto ready = launch.own.find("--ready-fd"); ready != launch.own.end()) {
    try {
      readyFd = std::stoi(ready->second);
    } catch (const std::exception&) {
    }
    if (!readyFd || *readyFd < 0) {
      std::fprintf(stderr, "%s: --ready-fd wants the descriptor to write the port to\n",
                   program.c_str());
      return 2;
    }
  }
  if (!OpenServerLog(program, launch)) return 2;
  ChatLockTimes lockTimes;
  const auto lockStats = launch.own.find("--lock-stats");
  if (lockStats != launch.own.end()) launch.config.chatLockObserver = &lockTimes;
  HeadlessHost host(launch.config);
  std::atomic<bool> ended{false};
  std::thread announce;
  if (readyFd) announce = std::thread(AnnouncePort, std::cref(host), *readyFd, std::cref(ended));
  const int status = host.Run();
  ended = true;
  if (announce.joinable()) announce.join();
  // Every network thread has ended: nothing records any more.
  if (lockStats != launch.own.end()) lockTimes.Write(lockStats->second);
  CloseEventLog();
  return status;
}
