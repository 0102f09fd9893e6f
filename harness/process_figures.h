#pragma once

#include <sys/types.h>

#include <cstddef>

// What the system tells of another process while it runs.
namespace framechat::harness {

// VmRSS and VmHWM in KiB, and the thread count; -1 for what cannot be read.
struct ProcMemory {
  long rssKiB = -1;
  long hwmKiB = -1;
  long threads = -1;
};
ProcMemory ReadProcMemory(pid_t pid);

// User plus system CPU time of the process and all its threads so far, in seconds, from its
// CPU clock (finer than /proc's 10 ms ticks); -1 when unreadable.
double CpuSeconds(pid_t pid);

// Descriptors the process holds open right now.
std::size_t OpenDescriptors(pid_t pid);

}  // namespace framechat::harness
