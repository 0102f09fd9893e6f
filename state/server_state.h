#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/accounts_file.h"
#include "accounts/login_throttle.h"
#include "state/counters.h"
#include "state/view_requests.h"
#include "transport/connection.h"
#include "transport/connection_registry.h"
#include "transport/limits.h"
#include "transport/mutex.h"

namespace framechat {

class Listener;

// What the executable fixes and tests vary: where to listen, which folders to use, and the
// bounds that tests shorten.
struct ServerConfig {
  std::string address = limits::kListenAddress;
  uint16_t port = limits::kListenPort;
  // Where received files are stored: the folder of the executable.
  std::filesystem::path programFolder;
  // Where the accounts file and the notice live: the current folder at start.
  std::filesystem::path workingFolder;
  // The executable's own file name, which no upload may replace.
  std::string executableName;
  std::size_t threadStack = limits::kConnectionThreadStack;
  std::size_t maxQueuedBytes = limits::kMaxQueuedBytes;
  std::chrono::milliseconds outputNoProgress = limits::kOutputNoProgress;
  std::chrono::milliseconds frameStall = limits::kFrameStall;
  // Free disk space uploads must leave; unset, it follows the accounts file (DiskReserve).
  std::optional<uint64_t> diskReserve;
  // Waits of failed logins (LoginThrottle): the first, and the most that doubling reaches.
  std::chrono::milliseconds loginDelayBase = limits::kLoginDelayBase;
  std::chrono::milliseconds loginDelayCap = limits::kLoginDelayCap;
  // Benchmarks only: when set, how long each chat holds StateLock is recorded, and its median,
  // 99th percentile and count are written to this file at the stop.
  std::filesystem::path lockStatsFile;
  // The operator's control socket (framechatctl); empty: none.
  std::filesystem::path controlSocket;
  // Where /metrics is served ("ADDRESS:PORT" split); no port: not served.
  std::string metricsAddress;
  std::optional<uint16_t> metricsPort;
};

// Connections that have frames waiting and are to be flushed by the thread holding the list.
using FlushList = std::vector<std::shared_ptr<Connection>>;

// Shows an error to the operator: a dialog in the window, a line on standard error headless.
// Called from any thread; must not wait for the user-interface thread.
using ErrorReporter = std::function<void(const std::string&)>;

// All state of the server, in one object with its one lock. The units of work that take
// StateLock are start-up, the save at close, ServerConnect, ServerDisconnect, one frame's
// dispatch and one notice tick. Under it they only decide and queue frames: sockets are
// written and files saved with it released.
class ServerState {
 public:
  ServerState(ServerConfig config, ViewRequests* view, ErrorReporter report);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerConfig config;
  // Not owned; null without a window. Requests to it are applied on the user-interface thread.
  ViewRequests* const View;
  const ErrorReporter ReportError;

  Mutex StateLock;

  // Created by start-up and released by the stop, both on the user-interface thread.
  std::unique_ptr<Listener> Server;
  std::unique_ptr<AccountTable> Accounts PT_GUARDED_BY(StateLock);
  std::unique_ptr<ConnectionRegistry> Connections PT_GUARDED_BY(StateLock);
  // The accounts file with what it must keep from a load that did not complete.
  std::unique_ptr<AccountsFile> AccountsStore PT_GUARDED_BY(StateLock);

  // Failed logins per connection and per peer address. Not guarded by StateLock: it has its
  // own lock, which may be taken inside StateLock.
  LoginThrottle LoginLimiter;

  // Running totals for the operator; atomics, not guarded by StateLock.
  Counters counters;

  // Connections given frames by the unit of work in progress; written once StateLock is
  // released (TakeQueued).
  FlushList queuedTo GUARDED_BY(StateLock);

  // Nanoseconds each chat held StateLock, when config.lockStatsFile asks for them.
  std::vector<uint32_t> chatLockNanos GUARDED_BY(StateLock);
};

// Queues frame for connection, to be written once the unit of work releases StateLock.
void Send(ServerState& state, Connection& connection, SharedFrame frame)
    REQUIRES(state.StateLock);

// Queues a frame of its own for one connection: body as the file fileName, of kind, from and to
// as given.
void Reply(ServerState& state, Connection& connection, const char* fileName,
           std::string_view body, const char* kind, std::string_view from, std::string_view to)
    REQUIRES(state.StateLock);

// Queues one shared frame to every registered connection that is not closing, in registry
// order. Returns how many got it.
std::size_t SendToEveryone(ServerState& state, const SharedFrame& frame) REQUIRES(state.StateLock);

// Takes the list of connections the unit queued to; the caller flushes them once StateLock is
// released (FlushListed).
FlushList TakeQueued(ServerState& state) REQUIRES(state.StateLock);

// Writes what waits for each listed connection, without waiting for any peer; empties list.
void FlushListed(FlushList& list);

// Releases StateLock and writes everything the unit queued.
void ReleaseAndFlush(ServerState& state, MutexLock& lock) REQUIRES(state.StateLock);

}  // namespace framechat
