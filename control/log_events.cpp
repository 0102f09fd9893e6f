#include "control/log_events.h"

#include <fmt/format.h>

namespace framechat {

namespace events {

std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail) {
  return fmt::format("framechatctl {} {} {}{}{}", action, LogQuoted(target), done ? "done" : "failed",
                     detail.empty() ? "" : ": ", detail);
}

}  // namespace events

}  // namespace framechat
