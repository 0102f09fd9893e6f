#pragma once

#include <cstddef>
#include <vector>

#include "transport/connection.h"

namespace framechat {

// The live connections, oldest first. Holds references only: the listener owns connections.
// Not thread-safe: its owner guards it (the server's state lock).
class ConnectionRegistry {
 public:
  std::size_t Count() const { return entries_.size(); }
  Connection& At(std::size_t i) const { return *entries_.at(i); }
  void Append(Connection& c) { entries_.push_back(&c); }
  // Removes the connection; true when it was there.
  bool Remove(const Connection& c);

 private:
  std::vector<Connection*> entries_;
};

}  // namespace framechat
