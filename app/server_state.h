#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/account.h"
#include "accounts/login_throttle.h"
#include "transport/connection.h"
#include "transport/connection_registry.h"
#include "transport/exchange_file.h"
#include "transport/frame_sender.h"
#include "transport/limits.h"
#include "view/view_requests.h"

namespace framechat {

class Listener;
class AccountsFile;

// What the executable fixes and tests vary: where to listen and which folders to use.
struct ServerConfig {
  std::string address = limits::kListenAddress;
  uint16_t port = limits::kListenPort;
  // Where received files are stored: the folder of the executable.
  std::filesystem::path programFolder;
  // Where exchange files live: the current folder at start.
  std::filesystem::path workingFolder;
  // The executable's own file name, which no upload may replace.
  std::string executableName;
  std::chrono::milliseconds sendDeadline = limits::kSendDeadline;
  std::size_t threadStack = limits::kConnectionThreadStack;
  // Free disk space uploads must leave; unset, it follows the accounts file (DiskReserve).
  std::optional<uint64_t> diskReserve;
  // Waits of failed logins (LoginThrottle): the first, and the most that doubling reaches.
  std::chrono::milliseconds loginDelayBase = limits::kLoginDelayBase;
  std::chrono::milliseconds loginDelayCap = limits::kLoginDelayCap;
};

using StateGuard = std::unique_lock<std::mutex>;

// All state of the server, in one object with its one lock. Every field below the lock is
// guarded by StateLock; the units of work that take it are start-up, the save at close,
// ServerConnect, ServerDisconnect, one frame's handling and one notice tick.
class ServerState {
 public:
  explicit ServerState(ServerConfig config);
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerConfig config;

  std::mutex StateLock;

  std::unique_ptr<Listener> Server;
  ViewRequests* View = nullptr;  // not owned; set before start-up, applied on the UI thread
  Account* CurrentAccount = nullptr;
  std::unique_ptr<Lines> AccountLines;
  std::unique_ptr<AccountTable> Accounts;
  std::unique_ptr<ConnectionRegistry> Connections;
  Connection* CurrentConnection = nullptr;
  std::string LoginName;
  std::string LoginPwd;
  std::string LoginIp;
  std::string LoginPort;

  // The accounts file with what it must keep from a load that did not complete.
  std::unique_ptr<AccountsFile> AccountsStore;

  // Failed logins per connection and per peer address. Not guarded by StateLock: it has its
  // own lock, which may be taken inside StateLock.
  LoginThrottle LoginLimiter;
  // Changes to the table are numbered under StateLock; saves are written under SaveLock, taken
  // without StateLock (which may be taken inside it): a save never overwrites a newer one.
  uint64_t saveGeneration = 0;
  std::mutex SaveLock;
  uint64_t savedGeneration = 0;  // guarded by SaveLock

  // Sends made on the user-interface thread set a pump here; connection threads have none.
  SendOptions SendOptionsFor(bool onUiThread) const;
  std::function<void()> UiPump;

  // An exchange file's path: a bare name in the working folder.
  std::filesystem::path WorkFile(std::string_view name) const {
    return config.workingFolder / std::string(name);
  }
};

}  // namespace framechat
