/*
 * Answers a heartbeat with the request's own lines plus a confirmation line. The handler sends the
 * frame already on the request when there is one, and otherwise encodes it from the reply body.
 */
#include "messaging/heartbeat.h"

#include "transport/exchange_file.h"
#include "transport/texts.h"

namespace framechat {

std::string HeartbeatReplyBody(const Lines& lines) {
  // Works on a copy, so the request's lines stay as they came: two lines in, three out.
  Lines reply = lines;
  reply.emplace_back(texts::kHeartbeatConfirmation);
  return EncodeExchangeFile(reply);
}

SharedFrame HeartbeatFrame(const Lines&, const std::string& replyBody) {
  return EncodeFrame({.fileName = texts::kHeartbeatReplyFile,
                      .from = texts::kServer,
                      .to = texts::kClient,
                      .kind = texts::kKindName},
                     replyBody);
}

void HandleHeartbeat(ServerState& state, Request& request) {
  Send(state, request.requester,
       request.reply ? request.reply : HeartbeatFrame(request.lines, request.replyBody));
}

}  // namespace framechat
