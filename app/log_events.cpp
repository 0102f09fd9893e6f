/*
 * Builds the wording of the log lines about the server's run. The functions only return text and
 * write nothing; callers such as ReloadServer and HeadlessHost hand the result to LogEvent.
 */
#include "app/log_events.h"

#include <fmt/format.h>

#include "base/errors.h"

namespace framechat {

namespace events {

// Only a count of exactly 1 drops the plural ending: 0 gives "0 accounts loaded", 1 gives "1
// account loaded".
std::string Started(std::string_view version, const std::filesystem::path& folder,
                    std::string_view listener, std::size_t accounts) {
  return fmt::format("started framechat-server {}: folder {}, listening on {}, {} account{} loaded",
                     version, FullPath(folder), listener, accounts, accounts == 1 ? "" : "s");
}

std::string ErrorShown(std::string_view message) { return fmt::format("error: {}", message); }

std::string Reloaded(std::string_view by) { return fmt::format("reload requested by {}", by); }

std::string LogReopened() { return "log reopened"; }

std::string TlsReloaded(const std::filesystem::path& certFile) {
  return "TLS certificate reloaded from " + certFile.string();
}

// ReloadServer uses this same line twice, for the log and for the error it throws, so the wording
// must suit both readers.
std::string TlsNotReloaded(std::string_view why) {
  return fmt::format("TLS certificate not reloaded, the old one stays in use: {}", why);
}

std::string CloseRequested(std::string_view signalName) {
  return fmt::format("close requested by {}", signalName);
}

std::string ShuttingDown(std::size_t connections) {
  return fmt::format("shutting down, closing {} connection{}", connections,
                     connections == 1 ? "" : "s");
}

std::string Stopped() { return "stopped"; }

}  // namespace events

}  // namespace framechat
