#include "transport/outbox.h"

#include <iterator>

namespace framechat {

void Outbox::Absorb(Outbox& other) {
  if (listed_.empty()) {
    listed_.swap(other.listed_);
    return;
  }
  listed_.insert(listed_.end(), std::make_move_iterator(other.listed_.begin()),
                 std::make_move_iterator(other.listed_.end()));
  other.listed_.clear();
}

void Outbox::Flush() {
  // Unlisted before the write, so that frames queued meanwhile list the connection again.
  std::vector<std::shared_ptr<Connection>> listed;
  listed.swap(listed_);
  for (auto& connection : listed) {
    connection->UnlistForFlush();
    connection->Flush();
  }
}

}  // namespace framechat
