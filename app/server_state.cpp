/*
 * Builds the server's shared state from its configuration and derives send options, adding the
 * message pump only for the user-interface thread.
 */
#include "app/server_state.h"

#include "accounts/accounts_file.h"
#include "transport/listener.h"

namespace framechat {

ServerState::ServerState(ServerConfig c)
    : config(std::move(c)),
      LoginLimiter({.base = config.loginDelayBase, .cap = config.loginDelayCap}) {}

// Defined here, where Listener and AccountsFile are complete types, as unique_ptr needs to delete
// them.
ServerState::~ServerState() = default;

SendOptions ServerState::SendOptionsFor(bool onUiThread) const {
  SendOptions options;
  options.deadline = config.sendDeadline;
  if (onUiThread) options.pumpMessages = UiPump;
  return options;
}

}  // namespace framechat
