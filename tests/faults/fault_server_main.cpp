// The headless server for the fault tests, run in a child process whose limits the test sets
// before exec. Usage: framechat_fault_server FOLDER READY_FD
// FOLDER is the program folder and the working folder. Once start-up has finished, the port it
// listens on (127.0.0.1, chosen by the system) is written to READY_FD as decimal text and the
// descriptor is closed. SIGTERM saves and stops as the window's close does; the exit status is
// the headless host's. The event log goes to FOLDER/events.log.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "app/headless_host.h"
#include "base/event_log.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: framechat_fault_server FOLDER READY_FD [FLOOD_RATE]\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int readyFd = std::atoi(argv[2]);
  if (::chdir(folder.c_str()) != 0) {
    std::cerr << "cannot enter " << folder << "\n";
    return 2;
  }

  framechat::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.programFolder = folder;
  config.workingFolder = folder;
  config.executableName = "framechat_fault_server";
  if (argc == 4) config.floodRate = std::strtoull(argv[3], nullptr, 10);
  framechat::OpenEventLog(folder / "events.log");
  framechat::HeadlessHost host(config);

  std::atomic<bool> ended{false};
  std::thread ready([&] {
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
  ready.join();
  framechat::CloseEventLog();
  return status;
}
