#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client/frame_client.h"
#include "harness/child_process.h"
#include "tests/support/temp_folder.h"
#include "transport/exchange_file.h"

namespace framechat::faults {

// Limits set in the child between fork and exec, so that they bind the server and nothing else.
struct ServerLimits {
  std::optional<rlim_t> fileSize;   // RLIMIT_FSIZE; SIGXFSZ starts at its default action
  std::optional<rlim_t> openFiles;  // RLIMIT_NOFILE
  std::optional<uint64_t> floodRate = {};  // the server's flood control, when not its default
};

// The real headless server in a child process on 127.0.0.1, its program and working folder
// one folder. Its standard error goes to a log file of its own, not into that folder. The child
// is always reaped: by Kill, or by the destructor, which kills it.
class ServerProcess {
 public:
  // Starts the server and returns once its start-up has finished. Fails the test (and leaves
  // port() 0) when it does not start.
  ServerProcess(const std::filesystem::path& folder, ServerLimits limits = {});

  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }

  // Empty while the server runs; once it has ended, how (and the child is reaped).
  std::string HowEnded();

  // SIGKILL, then reaps the child.
  void Kill() { child_.Kill(); }

  // What the server wrote to standard error.
  std::string Log() const;

  FrameClient Connect() const;

 private:
  testsupport::TempFolder logFolder_;
  harness::ChildProcess child_;  // ended before its log folder goes
  uint16_t port_ = 0;
};

// The next frame that is not a name-list push (other clients coming and going send those at any
// time), or nothing within the guard. Throws as FrameClient::Receive does.
std::optional<Frame> ReceiveReply(FrameClient& client, std::chrono::milliseconds guard);

// A heartbeat whose only line is text; true when its reply comes back with that line and the
// confirmation. Errors (a closed connection) count as no reply.
bool HeartbeatAnswered(FrameClient& client, const std::string& text);

// A heartbeat over a fresh connection whose connect is bounded too, for a server whose backlog
// may be full: true when the reply arrives within the guard.
bool HeartbeatOnNewConnection(uint16_t port, std::chrono::milliseconds guard);

// Names in the folder left by the server's temporary files.
std::size_t TemporaryFiles(const std::filesystem::path& folder);

}  // namespace framechat::faults
