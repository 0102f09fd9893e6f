#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/control_protocol.h"
#include "state/server_state.h"

// The commands of framechatctl, working on the server's state under StateLock. Each runs on
// the control server's thread; password hashing and saves run with the lock released.
namespace framechat::control {

class ControlCommands {
 public:
  // reload reopens the log (and whatever else a reload renews) and says what it did; it throws
  // when that fails. listeners names the operator endpoints for status.
  ControlCommands(ServerState& state, std::function<std::string()> reload);

  void SetOperatorListeners(std::vector<std::pair<std::string, std::string>> listeners);

  // Runs one request. Never throws: a failure is a reply of status failed.
  Reply Run(const Request& request);

 private:
  Reply Status();
  Reply Who();
  Reply Accounts();
  Reply AddUser(const std::string& name, const std::string& password);
  Reply Passwd(const std::string& name, const std::string& password);
  Reply DelUser(const std::string& name);
  Reply Kick(const std::string& target);
  Reply Notice(const std::vector<std::string>& words);
  Reply Reload();

  ServerState& state_;
  std::function<std::string()> reload_;
  std::vector<std::pair<std::string, std::string>> listeners_;
};

}  // namespace framechat::control
