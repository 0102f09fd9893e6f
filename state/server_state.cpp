#include "state/server_state.h"

#include "transport/io_pool.h"
#include "transport/token_bucket.h"
#include "transport/listener.h"

namespace framechat {

ServerState::ServerState(ServerConfig c, ViewRequests* view, ErrorReporter report)
    : config(std::move(c)),
      View(view),
      ReportError(std::move(report)),
      LoginLimiter({.base = config.loginDelayBase, .cap = config.loginDelayCap}),
      RegistrationLimits(config.maxRegistrationsPerMinute) {}

ServerState::~ServerState() = default;

UnitOfWork::UnitOfWork(ServerState& state, Outbox* gather)
    : state_(state), gather_(gather), lock_(state.StateLock) {}

UnitOfWork::~UnitOfWork() {
  Outbox queued;
  queued.Absorb(state_.outbox);
  lock_.Unlock();
  if (gather_) {
    gather_->Absorb(queued);
  } else {
    queued.Flush();
  }
}

void Send(ServerState& state, Connection& connection, SharedFrame frame) {
  if (connection.IsClosing()) return;
  // Flood control counts what a sender delivers; name lists are the server's own doing.
  if (!frame->nameList) DeliveryMeter::Add(frame->bytes.size());
  connection.Enqueue(std::move(frame));
  state.outbox.Add(connection);
}

void Reply(ServerState& state, Connection& connection, const FrameFields& fields,
           std::string_view body) {
  Send(state, connection, EncodeFrame(fields, body));
}

std::size_t SendToEveryone(ServerState& state, const SharedFrame& frame) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < state.Connections->Count(); ++i) {
    Connection& c = state.Connections->At(i);
    // A connection marked closing is on its way out; its own strand is ending it.
    if (c.IsClosing()) continue;
    Send(state, c, frame);
    ++sent;
  }
  return sent;
}

}  // namespace framechat
