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
#include "accounts/limits.h"
#include "accounts/login_throttle.h"
#include "accounts/registration_limiter.h"
#include "base/mutex.h"
#include "state/counters.h"
#include "state/view_requests.h"
#include "transport/connection.h"
#include "transport/connection_registry.h"
#include "transport/limits.h"
#include "transport/outbox.h"
#include "transport/texts.h"
#include "transport/tls.h"

namespace framechat {

class IoPool;
class Listener;
class HashObserver;

// Told how long each chat held StateLock: a benchmark's measure of what a chat costs everyone
// else. Called on a network thread with StateLock held, so calls never overlap; it must be
// quick and take no lock of the server's.
class ChatLockObserver {
 public:
  virtual ~ChatLockObserver() = default;
  virtual void ChatLockHeld(std::chrono::nanoseconds held) = 0;
};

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
  // Network threads; 0: as many as there are cores the process may use.
  unsigned threads = 0;
  // The TLS listener, on the same address: its port and its settings (certificate and key
  // loaded); none without tls.
  uint16_t tlsPort = limits::kTlsListenPort;
  std::shared_ptr<asio::ssl::context> tls;
  // The files tls came from, full paths; a reload reads them again.
  std::filesystem::path tlsCertFile;
  std::filesystem::path tlsKeyFile;
  // Why there is no TLS listener though one was asked for "if present": a file is missing.
  std::string tlsAbsent;
  std::chrono::milliseconds tlsHandshakeTimeout = limits::kTlsHandshakeTimeout;
  // More names in the program folder that are the server's own and no upload may take: its
  // log file when it is kept there, its control socket.
  std::vector<std::string> ownFileNames{texts::kControlSocketFile};
  std::size_t maxQueuedBytes = limits::kMaxQueuedBytes;
  std::chrono::milliseconds outputNoProgress = limits::kOutputNoProgress;
  std::chrono::milliseconds frameStall = limits::kFrameStall;
  // The least average rate of a frame in progress once minFrameRateGrace has passed; 0: none.
  std::size_t minFrameRate = limits::kMinFrameRate;
  std::chrono::milliseconds minFrameRateGrace = limits::kMinFrameRateGrace;
  // What all clients together may hold (ClientMemoryBudget); unset: a share of the machine's
  // memory; 0: no limit.
  std::optional<std::size_t> maxClientMemory;
  // Flood control: delivered bytes a second per sender, and its burst; rate 0: none.
  uint64_t floodRate = limits::kFloodRate;
  uint64_t floodBurst = limits::kFloodBurst;
  // Connections from one peer address at once; 0: no limit.
  unsigned maxPerAddress = limits::kMaxPerAddress;
  // Free disk space uploads must leave; unset, it follows the accounts file (DiskReserve).
  std::optional<uint64_t> diskReserve;
  // Waits of failed logins (LoginThrottle): the first, and the most that doubling reaches.
  std::chrono::milliseconds loginDelayBase = limits::kLoginDelayBase;
  std::chrono::milliseconds loginDelayCap = limits::kLoginDelayCap;
  // Registrations per peer address and minute (RegistrationLimiter); 0 for no limit.
  unsigned maxRegistrationsPerMinute = limits::kRegistrationsPerMinute;
  // The operator's control socket (framechatctl); empty: none.
  std::filesystem::path controlSocket;
  // Where /metrics is served ("ADDRESS:PORT" split); no port: not served.
  std::string metricsAddress;
  std::optional<uint16_t> metricsPort;
  // Watchers from outside, for tests and benchmarks; not owned, and they outlive the server.
  // None in the server itself, where each costs one test for null.
  HashObserver* hashObserver = nullptr;          // every hash of a login, registration or passwd
  ChatLockObserver* chatLockObserver = nullptr;  // how long each chat holds StateLock
};

// Shows an error to the operator: a dialog in the window, a line on standard error headless.
// Called from any thread; must not wait for the user-interface thread.
using ErrorReporter = std::function<void(const std::string&)>;

// All state of the server, in one object with its one lock. The units of work that take
// StateLock (UnitOfWork) are start-up, the save at close, ServerConnect, ServerDisconnect, one
// frame's dispatch, one name list push and one notice tick. Under it they only decide and
// queue frames: sockets are written and files saved with it released.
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
  std::unique_ptr<IoPool> Network;
  std::unique_ptr<Listener> Server;
  std::unique_ptr<Listener> TlsServer;  // with config.tls only
  std::unique_ptr<AccountTable> Accounts PT_GUARDED_BY(StateLock);
  std::unique_ptr<ConnectionRegistry> Connections PT_GUARDED_BY(StateLock);
  // The accounts file with what it must keep from a load that did not complete.
  std::unique_ptr<AccountsFile> AccountsStore PT_GUARDED_BY(StateLock);

  // Login attempts per connection and per pair of peer address and account name. Not guarded
  // by StateLock: it has its own lock, which may be taken inside StateLock.
  LoginThrottle LoginLimiter;
  // Registrations per peer address; its own lock, like LoginLimiter's.
  RegistrationLimiter RegistrationLimits;

  // Running totals for the operator; atomics, not guarded by StateLock.
  Counters counters;

  // Connections given frames by the unit of work in progress; written once it ends.
  Outbox outbox GUARDED_BY(StateLock);

  // Name list pushes under a burst of logins and leavings coalesce: a push comes at once when
  // the last was a while ago, and otherwise once that while has passed, carrying every change
  // since. Set by the core: runs PushPendingNameList after the delay.
  std::function<void(std::chrono::milliseconds)> scheduleNameListPush;
  Clock::time_point lastNameListPush GUARDED_BY(StateLock){};
  bool nameListPushPending GUARDED_BY(StateLock) = false;
};

// One unit of work: holds StateLock for its scope; what it queues is written once the lock is
// released at its end, whatever path it ends by. With gather, the writing is left to that
// outbox's owner instead (a connection writes what a burst of its frames queued at once).
class SCOPED_CAPABILITY UnitOfWork {
 public:
  explicit UnitOfWork(ServerState& state, Outbox* gather = nullptr) ACQUIRE(state.StateLock);
  ~UnitOfWork() RELEASE();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

 private:
  ServerState& state_;
  Outbox* const gather_;
  MutexLock lock_;
};

// Queues frame for connection, to be written once the unit of work ends.
void Send(ServerState& state, Connection& connection, SharedFrame frame)
    REQUIRES(state.StateLock);

// Queues a frame of its own for one connection: body under the header fields given.
void Reply(ServerState& state, Connection& connection, const FrameFields& fields,
           std::string_view body) REQUIRES(state.StateLock);

// Queues one shared frame to every registered connection that is not closing, in registry
// order. Returns how many got it.
std::size_t SendToEveryone(ServerState& state, const SharedFrame& frame) REQUIRES(state.StateLock);

}  // namespace framechat
