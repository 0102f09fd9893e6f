#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_log.h"

// The events of the operator's tools.
namespace framechat {

// Names are quoted and cut by LogQuoted (base/event_log.h).
namespace events {

// What the operator did through framechatctl: action such as "adduser", and its target.
std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail = {});
// A client of the control socket turned away: its user, or none when the system did not say.
std::string ControlRefused(std::optional<uint32_t> uid);
// The operator's endpoints in service: the control socket's path, the metrics' "ip:port".
std::string ControlSocketOpen(const std::filesystem::path& socket);
std::string MetricsServed(std::string_view where);

}  // namespace events

}  // namespace framechat
