#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "state/server_state.h"

// The figures of framechatctl status and of /metrics, taken in one go.
namespace framechat::control {

struct ServerStatus {
  std::string version;
  uint64_t uptimeSeconds = 0;
  std::string folder;
  std::vector<std::pair<std::string, std::string>> listeners;  // what, where
  uint64_t connections = 0;
  uint64_t loggedIn = 0;  // accounts bound to a live connection
  uint64_t accounts = 0;
  uint64_t bytesQueued = 0;
  uint64_t connectionsOpened = 0;
  uint64_t bytesIn = 0, bytesOut = 0, framesIn = 0, framesOut = 0;
  uint64_t uploads = 0, uploadBytes = 0;
  std::array<uint64_t, kCloseReasonCount> closes{};
  std::array<uint64_t, kRefusalCount> refusals{};
};

// Takes StateLock for the live connections' figures. listeners: the operator endpoints the
// caller serves (control socket, metrics), added after the client listener.
ServerStatus TakeServerStatus(ServerState& state,
                              const std::vector<std::pair<std::string, std::string>>& listeners)
    EXCLUDES(state.StateLock);

// The Prometheus text exposition format (version 0.0.4) of status: counters end in _total,
// every family has its HELP and TYPE lines.
std::string PrometheusText(const ServerStatus& status);

}  // namespace framechat::control
