#pragma once

#include <string>
#include <string_view>

#include "base/event_log.h"

// The events of the operator's tools.
namespace framechat {

// Names are quoted and cut as in every event (transport/log_events.h).
namespace events {

// What the operator did through framechatctl: action such as "adduser", and its target.
std::string OperatorAction(std::string_view action, std::string_view target, bool done,
                           std::string_view detail = {});

}  // namespace events

}  // namespace framechat
