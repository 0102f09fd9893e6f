#include "requests/dispatcher.h"

#include "accounts/login.h"
#include "messaging/chat_relay.h"
#include "messaging/heartbeat.h"
#include "messaging/name_list.h"
#include "transport/errors.h"
#include "transport/texts.h"

namespace framechat {

const RequestKind kRequestKinds[7] = {
    {texts::kKindFile, nullptr},
    {texts::kKindLogin, &HandleLogin},
    {texts::kKindRegister, &HandleRegistration},
    {texts::kKindServerFile, nullptr},
    {texts::kKindChat, &HandleChat},
    {texts::kKindName, &HandleNameRequest},
    {texts::kKindHeartbeat, &HandleHeartbeat},
};

void DispatchRequest(ServerState& state, Connection& requester, const HeaderFields& fields,
                     StateGuard& lock) {
  if (fields.size() <= kFieldKind) throw ListIndexError(static_cast<long>(kFieldKind));
  const std::string& kind = fields[kFieldKind];
  for (const RequestKind& entry : kRequestKinds) {
    if (kind == entry.kind) {
      if (entry.handler) entry.handler(state, requester, lock);
      return;
    }
  }
}

}  // namespace framechat
