// The headless server on a loopback port and folder of the benchmark's choosing, so that a
// benchmark can run it as a child and read its memory from /proc.
//
//   framechat-bench-server --port P --folder DIR [--threads N] [--lock-stats FILE]
//                          [--max-registrations-per-minute N] [--flood-rate BYTES]
//                          [--max-client-memory BYTES] [--max-per-address N] [--log FILE]
//
// --lock-stats: at the stop, the median and 99th percentile of the time each chat held the
// server's lock, in nanoseconds, and the number of chats: "P50 P99 COUNT".

#include "transport/tls.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/headless_host.h"
#include "app/process_memory.h"
#include "base/event_log.h"
#include "state/server_state.h"

namespace {

int Usage() {
  std::cerr
      << "usage: framechat-bench-server --port P --folder DIR [--threads N] [--lock-stats FILE]\n"
         "                              [--max-registrations-per-minute N] [--flood-rate BYTES]\n"
         "                              [--max-client-memory BYTES] [--max-per-address N] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  std::filesystem::path folder;
  unsigned long threads = 0;
  std::filesystem::path lockStats;
  long registrationsPerMinute = -1;
  long tlsPort = -1;
  std::filesystem::path tlsCert, tlsKey;
  long long floodRate = -1;
  long long maxClientMemory = -1;
  long maxPerAddress = -1;
  std::filesystem::path eventLog;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--folder") == 0) {
      folder = argv[i + 1];
    } else if (std::strcmp(argv[i], "--lock-stats") == 0) {
      lockStats = argv[i + 1];
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--tls-port") == 0) {
      tlsPort = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--tls-cert") == 0) {
      tlsCert = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tls-key") == 0) {
      tlsKey = argv[i + 1];
    } else if (std::strcmp(argv[i], "--max-registrations-per-minute") == 0) {
      registrationsPerMinute = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--flood-rate") == 0) {
      floodRate = std::strtoll(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--max-client-memory") == 0) {
      maxClientMemory = std::strtoll(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--log") == 0) {
      eventLog = argv[i + 1];
    } else if (std::strcmp(argv[i], "--max-per-address") == 0) {
      maxPerAddress = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (argc % 2 != 1 || port < 0 || port > 65535 || folder.empty()) return Usage();

  std::error_code ec;
  folder = std::filesystem::absolute(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    std::cerr << "not a folder: " << folder << "\n";
    return 2;
  }
  // Start-up reports a missing accounts file; a benchmark wants a quiet start.
  if (!std::filesystem::exists(folder / "zh.txt")) std::ofstream(folder / "zh.txt");

  framechat::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = static_cast<uint16_t>(port);
  config.programFolder = folder;
  config.workingFolder = folder;
  config.executableName = "framechat-bench-server";
  config.lockStatsFile = lockStats;
  config.threads = static_cast<unsigned>(threads);
  if (registrationsPerMinute >= 0) {
    config.maxRegistrationsPerMinute = static_cast<unsigned>(registrationsPerMinute);
  }
  if (tlsPort >= 0 && tlsPort <= 65535) {
    config.tls = framechat::LoadTlsServerContext(tlsCert, tlsKey);
    config.tlsPort = static_cast<uint16_t>(tlsPort);
  }
  if (floodRate >= 0) config.floodRate = static_cast<uint64_t>(floodRate);
  if (maxClientMemory >= 0) config.maxClientMemory = static_cast<std::size_t>(maxClientMemory);
  if (maxPerAddress >= 0) config.maxPerAddress = static_cast<unsigned>(maxPerAddress);
  if (!eventLog.empty()) framechat::OpenEventLog(eventLog);
  framechat::LimitAllocatorArenas();  // as the real server does
  return framechat::HeadlessHost(config).Run();
}
