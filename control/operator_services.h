#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "control/control_commands.h"
#include "control/control_server.h"
#include "control/metrics_server.h"

// The operator's endpoints of a running server: the control socket and, when asked for,
// /metrics. Both run on one io_context; until the server's core hands in its own, a thread of
// ours runs it, started by Start and joined by Stop.
namespace framechat::control {

class OperatorServices {
 public:
  // reload: as ControlCommands takes it. report: shows an error to the operator.
  OperatorServices(ServerState& state, std::function<std::string()> reload,
                   std::function<void(const std::string&)> report);
  ~OperatorServices();
  OperatorServices(const OperatorServices&) = delete;
  OperatorServices& operator=(const OperatorServices&) = delete;

  // Opens what state.config asks for; an endpoint that cannot be opened is reported and left
  // out, and the server goes on serving its clients. Call once the core has started.
  void Start();
  // Closes both and joins the thread. Call before the core stops: commands use its state.
  void Stop();

  // The port /metrics is served on, 0 when it is not (tests ask for an ephemeral one).
  uint16_t metricsPort() const { return metrics_ ? metrics_->port() : 0; }

 private:
  ServerState& state_;
  std::function<void(const std::string&)> report_;
  asio::io_context io_;
  ControlCommands commands_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<MetricsServer> metrics_;
  std::thread thread_;
};

}  // namespace framechat::control
