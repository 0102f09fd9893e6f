/*
 * Samples a process's memory, threads, CPU time and open descriptors from /proc and its CPU clock.
 * Each call reads afresh, and a process that has gone yields -1 or a count of 0.
 */
#include "harness/process_figures.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace framechat::harness {

ProcMemory ReadProcMemory(pid_t pid) {
  ProcMemory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&](const char* key, long& field) {
      // strtol skips the blanks after the key and stops at the unit, so "VmRSS:   5120 kB" gives
      // 5120.
      if (line.starts_with(key)) field = std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    };
    value("VmRSS:", memory.rssKiB);
    value("VmHWM:", memory.hwmKiB);
    value("Threads:", memory.threads);
  }
  return memory;
}

double CpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  // An error ends the loop with the count so far. For the calling process itself, the count
  // includes the descriptor this listing uses.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

}  // namespace framechat::harness
