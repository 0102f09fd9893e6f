#include "messaging/heartbeat.h"

#include "transport/texts.h"

namespace framechat {

void HandleHeartbeat(ServerState& state, Request& request, MutexLock&) {
  Lines lines = std::move(request.lines);
  lines.emplace_back(texts::kHeartbeatConfirmation);
  Reply(state, request.requester, texts::kHeartbeatReplyFile, lines, texts::kKindName,
        texts::kServer, texts::kClient);
}

}  // namespace framechat
