// The headless server for the benchmarks, run as a child so that a benchmark can read its
// memory from /proc. It reads framechat-server's command line and listens on 127.0.0.1 unless
// told otherwise:
//
//   framechat-bench-server [--lock-stats FILE] [framechat-server's options]
//
// --lock-stats: at the stop, the median and 99th percentile of the time each chat held the
// server's lock, in nanoseconds, and the number of chats: "P50 P99 COUNT".

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  using namespace framechat;
  const std::string program = "framechat-bench-server";
  LimitAllocatorArenas();  // as the real server does
  std::vector<std::string> args = {"--listen", "127.0.0.1"};
  args.insert(args.end(), argv + 1, argv + argc);
  ServerLaunch launch = ReadServerCommandLine(program, args, {"--lock-stats"});
  if (launch.exitStatus) return *launch.exitStatus;
  // Start-up reports a missing accounts file; a benchmark wants a quiet start.
  const auto accounts = launch.config.workingFolder / "zh.txt";
  if (!std::filesystem::exists(accounts)) std::ofstream{accounts};
  if (!OpenServerLog(program, launch)) return 2;
  ChatLockTimes lockTimes;
  const auto lockStats = launch.own.find("--lock-stats");
  if (lockStats != launch.own.end()) launch.config.chatLockObserver = &lockTimes;
  const int status = HeadlessHost(launch.config).Run();
  // Every network thread has ended: nothing records any more.
  if (lockStats != launch.own.end()) lockTimes.Write(lockStats->second);
  CloseEventLog();
  return status;
}
