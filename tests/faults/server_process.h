#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client/frame_client.h"
#include "tests/support/temp_folder.h"
#include "transport/exchange_file.h"

namespace framechat::faults {

// Limits set in the child between fork and exec, so that they bind the server and nothing else.
struct ServerLimits {
  std::optional<rlim_t> fileSize;   // RLIMIT_FSIZE, SIGXFSZ left to its default action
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
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Empty while the server runs; once it has ended by itself, how (and the child is reaped).
  std::string HowEnded();

  // SIGKILL, then reaps the child.
  void Kill();

  // CPU time, user and system, that the server has used so far.
  std::chrono::duration<double> CpuTime() const;
  // Descriptors the server holds open right now.
  std::size_t OpenDescriptors() const;
  // What the server wrote to standard error.
  std::string Log() const;

  FrameClient Connect() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string ended_;
  testsupport::TempFolder logFolder_;
  std::filesystem::path log_;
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
