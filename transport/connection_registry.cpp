#include "transport/connection_registry.h"

#include <algorithm>

namespace framechat {

bool ConnectionRegistry::Remove(const Connection& c) {
  // The newest connections close most often in a burst of short ones: look from the back.
  auto it = std::find(entries_.rbegin(), entries_.rend(), &c);
  if (it == entries_.rend()) return false;
  entries_.erase(std::next(it).base());
  return true;
}

}  // namespace framechat
