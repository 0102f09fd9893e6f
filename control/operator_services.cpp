/*
 * Runs the control socket and the metrics endpoint on one thread of their own, apart from the code
 * that calls Start. Each endpoint is optional and fails alone: its error goes to report_ and the
 * other can still start. Stop closes both on that thread, joins it and only then destroys them.
 */
#include "control/operator_services.h"

#include "base/errors.h"
#include "base/host_and_port.h"
#include "control/log_events.h"
#include "control/server_status.h"
#include "transport/log_events.h"

namespace framechat::control {

OperatorServices::OperatorServices(ServerState& state, std::function<std::string()> reload,
                                   std::function<void(const std::string&)> report)
    : state_(state), report_(std::move(report)), commands_(state, std::move(reload)) {}

OperatorServices::~OperatorServices() { Stop(); }

void OperatorServices::Start() {
  std::vector<std::pair<std::string, std::string>> listeners;
  const ServerConfig& config = state_.config;
  if (!config.controlSocket.empty()) {
    auto control = std::make_unique<ControlServer>(io_, config.controlSocket, commands_);
    try {
      control->Start();
      listeners.emplace_back("control", FullPath(config.controlSocket));
      LogEvent(events::ControlSocketOpen(config.controlSocket));
      // Kept only once Start has succeeded, so a non-null pointer means an endpoint in service.
      // The move leaves the object at its address, which its handlers have captured.
      control_ = std::move(control);
    } catch (const std::exception& e) {
      if (report_) report_(e.what());
    }
  }
  if (config.metricsPort) {
    auto metrics = std::make_unique<MetricsServer>(
        io_, config.metricsAddress, *config.metricsPort, [this] {
          return PrometheusText(TakeServerStatus(state_, {}));
        });
    try {
      metrics->Start();
      const std::string where = HostAndPort(config.metricsAddress, metrics->port());
      listeners.emplace_back("metrics", "http://" + where + "/metrics");
      LogEvent(events::MetricsServed(where));
      metrics_ = std::move(metrics);
    } catch (const std::exception& e) {
      if (report_) report_(e.what());
    }
  }
  // Set before the thread starts, so no command can run while the list is being replaced. It names
  // only the endpoints that opened.
  commands_.SetOperatorListeners(std::move(listeners));
  if (control_ || metrics_) thread_ = std::thread([this] { io_.run(); });
}

void OperatorServices::Stop() {
  // False when nothing was started or Stop has already run, so the destructor may call it again.
  if (thread_.joinable()) {
    // Closing on the io_context's own thread: its handlers touch the sessions.
    asio::post(io_, [this] {
      if (control_) control_->Stop();
      if (metrics_) metrics_->Stop();
    });
    // run() returns once the closed endpoints leave it no more work; the resets wait for that, as
    // handlers may use the servers until then.
    thread_.join();
  }
  control_.reset();
  metrics_.reset();
}

}  // namespace framechat::control
