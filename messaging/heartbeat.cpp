#include "messaging/heartbeat.h"

#include "transport/exchange_file.h"
#include "transport/texts.h"

namespace framechat {

std::string HeartbeatReplyBody(const Lines& lines) {
  Lines reply = lines;
  reply.emplace_back(texts::kHeartbeatConfirmation);
  return EncodeExchangeFile(reply);
}

void HandleHeartbeat(ServerState& state, Request& request, MutexLock&) {
  Reply(state, request.requester, texts::kHeartbeatReplyFile, request.replyBody, texts::kKindName,
        texts::kServer, texts::kClient);
}

}  // namespace framechat
