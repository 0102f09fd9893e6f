#include "requests/dispatcher.h"

#include "base/errors.h"
#include "messaging/chat_relay.h"
#include "messaging/heartbeat.h"
#include "messaging/login.h"
#include "messaging/name_list.h"
#include "transport/exchange_file.h"
#include "transport/texts.h"

namespace framechat {

namespace {

// Login, registration and chat replies carry the request's own lines back.
std::string EchoBody(const Lines& lines) { return EncodeExchangeFile(lines); }

}  // namespace

// Login and registration have no ready reply frame, because its file name and kind depend on the
// outcome.
const RequestKind kRequestKinds[7] = {
    {texts::kKindFile, nullptr, false, nullptr},
    {texts::kKindLogin, &HandleLogin, true, &EchoBody, nullptr, /*slow=*/true, &LoginTurn},
    {texts::kKindRegister, &HandleRegistration, true, &EchoBody, nullptr, /*slow=*/true},
    {texts::kKindServerFile, nullptr, false, nullptr},
    {texts::kKindChat, &HandleChat, true, &EchoBody, &ChatFrame},
    {texts::kKindName, &HandleNameRequest, false, nullptr},
    {texts::kKindHeartbeat, &HandleHeartbeat, true, &HeartbeatReplyBody, &HeartbeatFrame},
};

const RequestKind* FindRequestKind(const HeaderFields& fields) {
  // Indexes start at 0, so a header of exactly kFieldKind fields still lacks the kind.
  if (fields.size() <= kFieldKind) return nullptr;
  for (const RequestKind& entry : kRequestKinds) {
    if (fields[kFieldKind] == entry.kind) return &entry;
  }
  return nullptr;
}

bool IsRequestFrame(const HeaderFields& fields) {
  const RequestKind* entry = FindRequestKind(fields);
  return entry && entry->handler;
}

void PrepareRequest(const RequestKind* kind, Request& request, std::string_view body) {
  if (!kind || !kind->readsBody) return;
  request.lines = DecodeExchangeFile(body);
  if (kind->replyBody) request.replyBody = kind->replyBody(request.lines);
  if (!kind->replyFrame) return;
  try {
    request.reply = kind->replyFrame(request.lines, request.replyBody);
  } catch (const Error& e) {
    // The handler builds it again under the lock and fails there, but only if it really
    // sends it: a chat from someone who speaks for no account is dropped, not failed.
    if (e.kind() != ErrorKind::kHeaderTooLong) throw;
  }
}

void DispatchRequest(ServerState& state, const RequestKind* kind, Request& request) {
  if (request.fields.size() <= kFieldKind) throw ListIndexError(static_cast<long>(kFieldKind));
  if (kind && kind->handler) kind->handler(state, request);
}

}  // namespace framechat
