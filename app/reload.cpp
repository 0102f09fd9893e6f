#include "app/reload.h"

#include "transport/event_log.h"

namespace framechat {

std::string ReloadServer(std::string_view by) {
  LogEvent(events::Reloaded(by));
  ReopenEventLog();
  LogEvent("log reopened");
  return EventLogOpen() ? "reloaded: the log file is open again" : "reloaded: no log to reopen";
}

}  // namespace framechat
