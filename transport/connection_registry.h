#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "transport/connection.h"

namespace framechat {

// The live connections, oldest first. Holds references only: the listener owns connections.
// REQUIRES: StateLock held for every call.
class ConnectionRegistry {
 public:
  std::size_t Count() const { return entries_.size(); }
  Connection& At(std::size_t i) const { return *entries_.at(i); }
  void Append(Connection& c) { entries_.push_back(&c); }
  void RemoveAt(std::size_t i) { entries_.erase(entries_.begin() + static_cast<long>(i)); }

  // Removes the first entry whose peer IP and peer port text equal the given texts exactly.
  // Sets *cursor to each entry it visits. True when an entry was removed.
  bool RemoveConnection(std::string_view ip, std::string_view portText, Connection** cursor);

 private:
  std::vector<Connection*> entries_;
};

}  // namespace framechat
