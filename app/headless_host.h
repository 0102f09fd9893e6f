#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/server_core.h"
#include "base/mutex.h"

namespace framechat {

// Runs the server without a window: the same start-up, notice timer and close as the window,
// on one user-interface thread of ours. Messages that would go to the error dialog go to
// report (standard error by default), one per line. There is no view.
class HeadlessHost {
 public:
  using Reporter = std::function<void(const std::string&)>;

  explicit HeadlessHost(ServerConfig config, Reporter report = nullptr);

  // Start-up, then the loop until SIGINT or SIGTERM (SIGHUP reloads), then the save and the stop. Returns the
  // exit status: 1 when the listener could not start (nothing to serve), 0 otherwise.
  int Run();

  // Port the listener is on once Run has started it, for tests; 0 before that.
  uint16_t port() const { return port_.load(); }
  // Port /metrics is served on, once started; 0 when it is not.
  uint16_t metricsPort() const { return metricsPort_.load(); }

 private:
  void Report(const std::string& message);

  ServerConfig config_;
  Reporter report_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint16_t> metricsPort_{0};
  Mutex reportMutex_;
};

}  // namespace framechat
