#include "state/server_state.h"

#include "transport/listener.h"

namespace framechat {

ServerState::ServerState(ServerConfig c, ViewRequests* view, ErrorReporter report)
    : config(std::move(c)),
      View(view),
      ReportError(std::move(report)),
      LoginLimiter({.base = config.loginDelayBase, .cap = config.loginDelayCap}),
      RegistrationLimits(config.maxRegistrationsPerMinute) {}

ServerState::~ServerState() = default;

void Send(ServerState& state, Connection& connection, SharedFrame frame) {
  if (connection.IsClosing()) return;
  connection.Enqueue(std::move(frame));
  if (connection.ListForFlush()) state.queuedTo.push_back(connection.shared_from_this());
}

void Reply(ServerState& state, Connection& connection, const char* fileName,
           std::string_view body, const char* kind, std::string_view from, std::string_view to) {
  Send(state, connection, EncodeFrame(fileName, body, from, to, kind));
}

std::size_t SendToEveryone(ServerState& state, const SharedFrame& frame) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    // A connection marked closing is on its way out; its own thread is ending it.
    if (c.IsClosing()) continue;
    Send(state, c, frame);
    ++sent;
  }
  return sent;
}

FlushList TakeQueued(ServerState& state) {
  FlushList queued;
  queued.swap(state.queuedTo);
  return queued;
}

void FlushListed(FlushList& list) {
  for (auto& connection : list) {
    connection->UnlistForFlush();
    connection->Flush();
  }
  list.clear();
}

// The analysis cannot follow a lock handed in by reference and released in here.
void ReleaseAndFlush(ServerState& state, MutexLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  FlushList queued = TakeQueued(state);
  lock.Unlock();
  FlushListed(queued);
}

}  // namespace framechat
