#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "state/server_state.h"
#include "transport/frame_reader.h"
#include "transport/listener.h"

namespace framechat {

// The server's life, apart from any window: start-up, the three connection handlers, the save
// at close and the stop. The window (or the headless loop) owns one and drives it from its
// user-interface thread.
class ServerCore final : public ConnectionHandlers {
 public:
  // view may be null (no window); report shows errors to the operator and may be empty.
  ServerCore(ServerConfig config, ViewRequests* view, ErrorReporter report = nullptr);
  ~ServerCore() override;

  // Start-up after the view exists: listener, account table, registry, accounts file, then
  // createNoticeTimer, all under StateLock. The first step that fails throws, and what it
  // had not yet created stays absent for the run.
  void Start(const std::function<void()>& createNoticeTimer);

  // Saves the account table when it exists. Throws when the save fails.
  void SaveAtClose();

  // Stops the listener: every connection is closed and its ServerDisconnect has run when this
  // returns. Then releases what start-up created. Must be called without StateLock.
  void Stop();

  ServerState& state() { return state_; }
  // The port actually listened on (tests listen on an ephemeral one).
  uint16_t port() const;

  void ServerConnect(SocketConnection& connection) override;
  bool ServerExecute(SocketConnection& connection) override;
  void ServerDisconnect(SocketConnection& connection) override;

 private:
  // One frame: an upload is put in place under its name, then the frame's kind is dispatched
  // under StateLock, then what the handler queued is written with the lock released.
  void HandleFrame(SocketConnection& requester, ReceivedFrame& frame);
  // Writes what the connection's thread gathered for others and for itself.
  static void FlushDeferred(SocketConnection& connection);

  ServerState state_;
  FrameReadOptions readOptions_;
  // Set once Stop begins; connections ending then close for the stop.
  std::atomic<bool> stopping_{false};
};

}  // namespace framechat
