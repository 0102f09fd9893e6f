/*
 * Builds the log lines for the operator's actions, refused control clients and opened endpoints;
 * the functions only return text, and writing it is left to the caller.
 */
#include "control/log_events.h"

#include <fmt/format.h>

#include "base/errors.h"

namespace framechat {

namespace events {

std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail) {
  // The colon appears only with a detail: an empty one ends the line at "done" or "failed".
  return fmt::format("framechatctl {} {} {}{}{}", action, LogQuoted(target),
                     done ? "done" : "failed", detail.empty() ? "" : ": ", detail);
}

std::string ControlRefused(std::optional<uint32_t> uid) {
  if (!uid) return "framechatctl refused: its user is unknown";
  return fmt::format("framechatctl refused: user {} is neither the server's user nor root", *uid);
}

std::string ControlSocketOpen(const std::filesystem::path& socket) {
  return "control socket " + FullPath(socket);
}

std::string MetricsServed(std::string_view where) {
  return fmt::format("metrics on http://{}/metrics", where);
}

}  // namespace events

}  // namespace framechat
