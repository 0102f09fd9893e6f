#include "messaging/heartbeat.h"

#include "transport/texts.h"

namespace framechat {

void BuildHeartbeatReply(ServerState& state) {
  Lines lines = ReadExchangeFile(state.WorkFile(texts::kHeartbeatRequestFile));
  lines.emplace_back(texts::kHeartbeatConfirmation);
  WriteExchangeFile(state.WorkFile(texts::kHeartbeatReplyFile), lines);
}

void HandleHeartbeat(ServerState& state, Connection& requester, StateGuard&) {
  BuildHeartbeatReply(state);
  SendExchangeFile(requester, state.WorkFile(texts::kHeartbeatReplyFile), texts::kServer,
                   texts::kClient, texts::kKindName, state.SendOptionsFor(false));
}

}  // namespace framechat
