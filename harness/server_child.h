#pragma once

#include <chrono>
#include <cstdint>

#include "harness/child_process.h"

namespace framechat::harness {

// framechat-harness-server as a child, once its start-up has finished.
struct ServerChild {
  ChildProcess process;
  uint16_t port = 0;  // what it listens on; 0 when it ended or hung before it got there
};

// Starts the harness server with launch.argv as its options (without the executable) and
// launch's other settings, and waits up to guard for the port it reports. A server that ends
// first, or is still starting at the guard, is reaped or killed and leaves port 0.
ServerChild StartHarnessServer(Launch launch, std::chrono::milliseconds guard);

}  // namespace framechat::harness
