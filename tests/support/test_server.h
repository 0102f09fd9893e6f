#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/server_core.h"
#include "base/fd.h"
#include "client/frame_client.h"
#include "state/view_requests.h"
#include "tests/support/temp_folder.h"
#include "transport/limits.h"

namespace framechat::testsupport {

// Tests that close a peer for taking nothing within some time shorten that time; sanitized
// builds run several times slower, and a reader that is only starved of a core must not count
// as stalled there. Times such tests set are multiplied by this.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds time) {
  return time * kSlowdown;
}

// Keeps every view request, as text, in the order made.
class RecordingView : public ViewRequests {
 public:
  void AddConnectionRow(AddConnectionRowRequest r) override;
  void UpdateLoginRow(UpdateLoginRowRequest r) override;
  void DeleteConnectionRow(DeleteConnectionRowRequest r) override;
  std::vector<std::string> Log();

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// A real server on an ephemeral loopback port, its program folder and working folder one
// temporary folder, as the run script sets it up.
class TestServer {
 public:
  struct Options {
    bool createAccountsFile = true;   // an empty "zh.txt", so start-up reports nothing
    std::string accountsFile;         // its content, when not empty
    std::chrono::milliseconds outputNoProgress = limits::kOutputNoProgress;
    std::size_t maxQueuedBytes = limits::kMaxQueuedBytes;
    std::chrono::milliseconds frameStall = limits::kFrameStall;
    bool start = true;
    // Changes to the server's configuration beyond the above, made before it starts.
    std::function<void(ServerConfig&)> configure;
  };

  TestServer();
  explicit TestServer(Options options);
  ~TestServer();

  // Start-up as the window runs it; the error of a failed step, or empty.
  std::string Start();
  void Stop();

  uint16_t port() const { return core_->port(); }
  ServerCore& core() { return *core_; }
  ServerState& state() { return core_->state(); }
  TempFolder& folder() { return folder_; }
  RecordingView& view() { return view_; }
  const std::string& startError() const { return startError_; }
  // What the server reported to the operator while running, in order.
  std::vector<std::string> ReportedErrors();

  FrameClient Connect();
  // Waits until the registry holds n connections (ServerConnect has run for each).
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t ConnectionCount();

 private:
  TempFolder folder_;
  Options options_;
  RecordingView view_;
  std::unique_ptr<ServerCore> core_;
  std::string startError_;
  std::mutex errorsMutex_;
  std::vector<std::string> errors_;
};

// A plain TCP connection to 127.0.0.1:port, for tests that need what FrameClient does not
// offer: a receive buffer set before the connect (0 keeps the system's), or a source port of
// the test's choosing (0 lets the system pick; a chosen one is reused with SO_REUSEADDR).
// Invalid when the bind or the connect fails.
Fd ConnectRaw(uint16_t port, int receiveBuffer = 0, uint16_t localPort = 0);

// The request file and its frame, as a client sends them.
void SendRequest(FrameClient& client, const std::string& fileName, const Lines& lines,
                 const std::string& kind);

// Receives the next frame or fails the test; the timeout only guards against a hang.
Frame Expect(FrameClient& client, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sends a heartbeat and waits for its reply, skipping name list pushes that come first. The
// server handles a connection's frames in order, so once it returns, everything sent before
// on this connection has been handled completely (a registration's save included).
void Barrier(FrameClient& client);

// True when no frame arrives within the time.
bool NothingArrives(FrameClient& client,
                    std::chrono::milliseconds within = std::chrono::milliseconds(300));

// Registers and logs in name with password on client, taking the replies (dengluok and the
// name list push that follows) off the wire. Other clients receive name list pushes too.
void RegisterAndLogin(FrameClient& client, const std::string& name, const std::string& password);

}  // namespace framechat::testsupport
