#pragma once

#include <memory>
#include <vector>

#include "transport/connection.h"

namespace framechat {

// The connections one piece of work gave frames to. Frames go into each connection's queue at
// once; the writing happens when the outbox is flushed, so that everything a unit of work
// queued leaves together and nobody writes while holding the server's lock. An outbox that is
// destroyed flushes what it still holds, so no path can leave frames queued and unwritten.
class Outbox {
 public:
  Outbox() = default;
  ~Outbox() { Flush(); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Notes that connection has frames to write; a connection listed by any outbox already is
  // written by that one's flush.
  void Add(Connection& connection) {
    if (connection.ListForFlush()) listed_.push_back(connection.shared_from_this());
  }
  // Takes over everything other holds, which then holds nothing.
  void Absorb(Outbox& other);
  // Writes what waits for every listed connection, without waiting for any peer.
  void Flush();
  bool empty() const { return listed_.empty(); }
  std::size_t size() const { return listed_.size(); }

 private:
  std::vector<std::shared_ptr<Connection>> listed_;
};

}  // namespace framechat
