#include "transport/connection_registry.h"

namespace framechat {

bool ConnectionRegistry::RemoveConnection(std::string_view ip, std::string_view portText,
                                          Connection** cursor) {
  for (std::size_t i = 0; i < Count(); ++i) {
    Connection& entry = At(i);
    if (cursor) *cursor = &entry;
    if (entry.PeerIP() == ip && entry.PeerPortText() == portText) {
      RemoveAt(i);
      return true;
    }
  }
  return false;
}

}  // namespace framechat
