// The headless server for the fault tests, run in a child process whose limits the test sets
// before exec. It reads framechat-server's command line, and one option of its own:
//
//   framechat_fault_server --ready-fd FD [framechat-server's options]
//
// Once start-up has finished, the port it listens on is written to FD as decimal text and the
// descriptor is closed. SIGTERM saves and stops as the window's close does; the exit status is
// the headless host's.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_host.h"
#include "app/server_program.h"
#include "base/event_log.h"

int main(int argc, char** argv) {
  using namespace framechat;
  const std::string program = "framechat_fault_server";
  const ServerLaunch launch = ReadServerCommandLine(
      program, std::vector<std::string>(argv + 1, argv + argc), {"--ready-fd"});
  if (launch.exitStatus) return *launch.exitStatus;
  const auto ready = launch.own.find("--ready-fd");
  int readyFd = -1;
  try {
    if (ready != launch.own.end()) readyFd = std::stoi(ready->second);
  } catch (const std::exception&) {
  }
  if (readyFd < 0) {
    std::fprintf(stderr, "%s: --ready-fd wants the descriptor to write the port to\n",
                 program.c_str());
    return 2;
  }
  if (!OpenServerLog(program, launch)) return 2;
  HeadlessHost host(launch.config);

  std::atomic<bool> ended{false};
  std::thread announce([&] {
    // Bounded: a start-up that never ends is the test's hang guard's business.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && host.port() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (host.port() != 0) {
      const std::string text = std::to_string(host.port());
      (void)!::write(readyFd, text.data(), text.size());
    }
    ::close(readyFd);
  });
  const int status = host.Run();
  ended = true;
  announce.join();
  CloseEventLog();
  return status;
}
