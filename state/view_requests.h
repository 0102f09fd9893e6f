#pragma once

#include <cstdint>
#include <string>

// The three changes a connection's handling may ask of the operator's connection view. Every
// request carries copies of its values; making one never waits for the user-interface thread.
namespace framechat {

struct AddConnectionRowRequest {
  std::string ip;
  std::string port;
};

struct UpdateLoginRowRequest {
  std::string keyIp;
  std::string keyPort;
  int32_t index = 0;
  std::string name;
  std::string ip;
  std::string port;
};

struct DeleteConnectionRowRequest {
  std::string ip;
  std::string port;
};

class ViewRequests {
 public:
  virtual ~ViewRequests() = default;
  // Each is called with StateLock held, from any thread, and must return without waiting.
  virtual void AddConnectionRow(AddConnectionRowRequest request) = 0;
  virtual void UpdateLoginRow(UpdateLoginRowRequest request) = 0;
  virtual void DeleteConnectionRow(DeleteConnectionRowRequest request) = 0;
};

}  // namespace framechat
