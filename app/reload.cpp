/*
 * Renews the log first and the TLS context second, collecting a phrase for each success or
 * failure, and decides only at the end whether to return or throw. A log that cannot be reopened
 * thus does not keep a new certificate from being loaded.
 */
#include "app/reload.h"

#include <stdexcept>
#include <vector>

#include "app/log_events.h"
#include "state/server_state.h"
#include "transport/listener.h"
#include "transport/tls.h"

namespace framechat {

namespace {

// The separator goes in only once text holds something: "a" and "b" give "a; b", and no parts give
// an empty string.
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

}  // namespace

std::string ReloadServer(std::string_view by, ServerState& state) {
  LogEvent(events::Reloaded(by));
  std::vector<std::string> done;
  std::vector<std::string> failed;
  try {
    ReopenEventLog();
    LogEvent(events::LogReopened());
    done.push_back(EventLogOpen() ? "the log file is open again" : "no log to reopen");
  } catch (const std::exception& e) {
    failed.push_back(e.what());
  }
  // The listener and the file names are set before the operator's endpoints start and stay
  // until they stop.
  if (state.TlsServer && !state.config.tlsCertFile.empty()) {
    try {
      // The new context is loaded before SetTlsContext is called, so a load that throws leaves the
      // listener's context as it was.
      state.TlsServer->SetTlsContext(
          LoadTlsServerContext(state.config.tlsCertFile, state.config.tlsKeyFile));
      LogEvent(events::TlsReloaded(state.config.tlsCertFile));
      done.push_back("the TLS certificate is loaded again");
    } catch (const TlsSetupError& e) {
      const std::string line = events::TlsNotReloaded(e.what());
      LogEvent(line);
      failed.push_back(line);
    }
  }
  // One failure is enough to throw, and the message then lists the failures only, not the steps
  // that worked.
  if (!failed.empty()) throw std::runtime_error(Joined(failed));
  return "reloaded: " + Joined(done);
}

}  // namespace framechat
