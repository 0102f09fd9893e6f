/*
 * Takes a snapshot of a running server's figures and turns such a snapshot into Prometheus text.
 * TakeServerStatus copies settings, registry figures and counters out of ServerState, holding
 * StateLock only for the registries and the totals of closed connections. PrometheusText works
 * from that copy alone, so it needs no lock. It writes a family's header with Family before the
 * family's samples with Sample, and label values pass through Label first.
 */
#include "control/server_status.h"

#include "base/errors.h"
#include "base/host_and_port.h"
#include "transport/listener.h"

namespace framechat::control {

namespace {

// A label value: backslash, double quote and line end escaped.
std::string Label(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line end would split the sample in two, so it becomes a backslash and an n, and the
    // raw character is skipped.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Call once per name, before that name's samples. help goes in unescaped, so it must hold no line
// end or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Appends one line, such as framechat_uploads_total 7. labels come without braces and with their
// values already escaped; when there are none, the braces are left out too.
void Sample(std::string& out, const char* name, uint64_t value, std::string_view labels = {}) {
  out += name;
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += " " + std::to_string(value) + "\n";
}

}  // namespace

ServerStatus TakeServerStatus(ServerState& state,
                              const std::vector<std::pair<std::string, std::string>>& listeners) {
  // Relaxed loads are enough for figures that are only reported: each value is read whole, but
  // nothing follows about the order between counters.
  constexpr auto relaxed = std::memory_order_relaxed;
  const Counters& c = state.counters;
  ServerStatus s;
  s.version = FRAMECHAT_VERSION;
  // steady_clock does not jump when the system time is set. The cast drops the fraction, so 59.9
  // seconds count as 59.
  s.uptimeSeconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - c.startedAt)
                                              .count());
  s.folder = FullPath(state.config.workingFolder);
  if (state.Server && state.Server->active()) {
    s.listeners.emplace_back("clients", HostAndPort(state.config.address, state.Server->port()));
  }
  s.listeners.insert(s.listeners.end(), listeners.begin(), listeners.end());
  {
    MutexLock lock(state.StateLock);
    // Either registry may be null: its figures then stay 0, and the totals of closed connections
    // are still added.
    if (state.Connections) {
      s.connections = state.Connections->Count();
      for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
        Connection& connection = state.Connections->At(i);
        s.bytesQueued += connection.QueuedBytes();
        s.bytesIn += connection.stats.bytesIn.load(relaxed);
        s.bytesOut += connection.stats.bytesOut.load(relaxed);
        s.framesIn += connection.stats.framesIn.load(relaxed);
        s.framesOut += connection.stats.framesOut.load(relaxed);
      }
    }
    if (state.Accounts) {
      s.accounts = state.Accounts->size();
      for (std::size_t i = 0; i < state.Accounts->size(); ++i) {
        if (state.Accounts->at(i).boundTo) ++s.loggedIn;
      }
    }
    // Read under the lock: a connection adds its figures to these totals and leaves the
    // registry in one unit of work, so none is counted twice or missed.
    s.bytesIn += c.closedBytesIn.load(relaxed);
    s.bytesOut += c.closedBytesOut.load(relaxed);
    s.framesIn += c.closedFramesIn.load(relaxed);
    s.framesOut += c.closedFramesOut.load(relaxed);
  }
  // Read after the lock is released, so these can be newer than the figures above: a connection
  // accepted in between may show in connectionsOpened but not in connections.
  s.connectionsOpened = c.connectionsOpened.load(relaxed);
  s.uploads = c.uploads.load(relaxed);
  s.uploadBytes = c.uploadBytes.load(relaxed);
  for (int i = 0; i < kCloseReasonCount; ++i) s.closes[i] = c.closes[i].load(relaxed);
  for (int i = 0; i < kRefusalCount; ++i) s.refusals[i] = c.refusals[i].load(relaxed);
  return s;
}

std::string PrometheusText(const ServerStatus& s) {
  std::string out;
  Family(out, "framechat_info", "gauge", "Version of the running server.");
  // The value is a constant 1; the version travels as a label because a sample's value can only be
  // a number.
  Sample(out, "framechat_info", 1, "version=\"" + Label(s.version) + "\"");
  Family(out, "framechat_uptime_seconds", "gauge", "Seconds since the server started.");
  Sample(out, "framechat_uptime_seconds", s.uptimeSeconds);
  Family(out, "framechat_connections", "gauge", "Client connections open now.");
  Sample(out, "framechat_connections", s.connections);
  Family(out, "framechat_logged_in_accounts", "gauge", "Accounts bound to a live connection.");
  Sample(out, "framechat_logged_in_accounts", s.loggedIn);
  Family(out, "framechat_accounts", "gauge", "Accounts in the account table.");
  Sample(out, "framechat_accounts", s.accounts);
  Family(out, "framechat_queued_bytes", "gauge", "Bytes waiting to go out to clients.");
  Sample(out, "framechat_queued_bytes", s.bytesQueued);
  Family(out, "framechat_connections_opened_total", "counter", "Client connections accepted.");
  Sample(out, "framechat_connections_opened_total", s.connectionsOpened);
  Family(out, "framechat_frames_in_total", "counter", "Frames received from clients.");
  Sample(out, "framechat_frames_in_total", s.framesIn);
  Family(out, "framechat_frames_out_total", "counter", "Frames queued for clients.");
  Sample(out, "framechat_frames_out_total", s.framesOut);
  Family(out, "framechat_bytes_in_total", "counter", "Bytes received from clients.");
  Sample(out, "framechat_bytes_in_total", s.bytesIn);
  Family(out, "framechat_bytes_out_total", "counter", "Bytes sent to clients.");
  Sample(out, "framechat_bytes_out_total", s.bytesOut);
  Family(out, "framechat_uploads_total", "counter", "Uploads stored.");
  Sample(out, "framechat_uploads_total", s.uploads);
  Family(out, "framechat_upload_bytes_total", "counter", "Bytes of uploads stored.");
  Sample(out, "framechat_upload_bytes_total", s.uploadBytes);
  Family(out, "framechat_closes_total", "counter", "Client connections ended, by reason.");
  // Starts at 1: the close reason numbered 0 is in the status but gets no sample, whereas the
  // refusals below start at 0.
  for (int i = 1; i < kCloseReasonCount; ++i) {
    Sample(out, "framechat_closes_total", s.closes[i],
           "reason=\"" + Label(CloseReasonText(static_cast<CloseReason>(i))) + "\"");
  }
  Family(out, "framechat_refusals_total", "counter", "Connections and requests refused, by reason.");
  for (int i = 0; i < kRefusalCount; ++i) {
    Sample(out, "framechat_refusals_total", s.refusals[i],
           "reason=\"" + Label(RefusalText(static_cast<Refusal>(i))) + "\"");
  }
  return out;
}

}  // namespace framechat::control
