#pragma once

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "app/folder_lock.h"
#include "messaging/upload.h"
#include "state/server_state.h"
#include "transport/io_pool.h"
#include "transport/listener.h"

namespace framechat {

// The server's life, apart from any window: start-up, the three connection handlers, the save
// at close and the stop. The window (or the headless loop) owns one and drives it from its
// user-interface thread; the connections run on the network threads, and what hashes a
// password or saves the accounts file runs on slow-work threads of its own.
class ServerCore final : public ConnectionHandlers {
 public:
  // view may be null (no window); report shows errors to the operator and may be empty.
  ServerCore(ServerConfig config, ViewRequests* view, ErrorReporter report = nullptr);
  ~ServerCore() override;

  // Start-up after the view exists: the network threads and listener, account table,
  // registry, accounts file, then createNoticeTimer, all under StateLock. The first step that
  // fails throws, and what it had not yet created stays absent for the run.
  void Start(const std::function<void()>& createNoticeTimer);

  // Saves the account table when it exists. Throws when the save fails.
  void SaveAtClose();

  // Stops the listener: every connection is closed and its ServerDisconnect has run when this
  // returns; then the threads end and what start-up created is released. Must be called
  // without StateLock, and not on a network thread.
  void Stop();

  ServerState& state() { return state_; }
  ClientMemoryBudget& clientMemory() { return *budget_; }
  // The port actually listened on (tests listen on an ephemeral one).
  uint16_t port() const;
  // The TLS listener's port; 0 without TLS.
  uint16_t tlsPort() const;

  void ServerConnect(SocketConnection& connection) override;
  FrameOutcome ServerExecute(SocketConnection& connection, ReceivedFrame& frame) override;
  void ServerDisconnect(SocketConnection& connection) override;

 private:
  struct SlowRequest;
  // Runs a slow request's handler on a slow-work thread, then lets its connection go on.
  void RunSlow(std::shared_ptr<SlowRequest> job);
  void ScheduleNameListPush(std::chrono::milliseconds delay);

  ServerState state_;
  Uploads uploads_{state_};
  // Held from start-up to the stop: the working folder's, and the program folder's when other.
  std::vector<FolderLock> folderLocks_;
  // What all clients hold together; the connections register with it.
  std::unique_ptr<ClientMemoryBudget> budget_;
  ListenerOptions listenerOptions_;
  std::unique_ptr<asio::thread_pool> slow_;
  // The delayed name list push; its timer is used on its strand only.
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> nameListStrand_;
  std::unique_ptr<asio::steady_timer> nameListTimer_;
  // Set once Stop begins; connections ending then close for the stop.
  std::atomic<bool> stopping_{false};
};

}  // namespace framechat
