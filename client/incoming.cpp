#include "client/incoming.h"

#include "transport/frame_header.h"
#include "transport/texts.h"

namespace framechat {

namespace {

Lines LinesOf(const Frame& frame) { return DecodeExchangeFile(DecodeUtf8Lossy(frame.body)); }

// Line 0 of a login or registration reply; line 1 and on are left where they are.
std::string AccountOf(const Frame& frame) {
  Lines lines = LinesOf(frame);
  return lines.empty() ? std::string() : lines[0];
}

}  // namespace

std::vector<NameEntry> ReadNameList(const Lines& lines) {
  std::vector<NameEntry> names;
  for (const std::string& line : lines) {
    NameEntry entry;
    const auto portBar = line.rfind('|');
    const auto ipBar = portBar == std::string::npos || portBar == 0 ? std::string::npos
                                                                    : line.rfind('|', portBar - 1);
    if (ipBar == std::string::npos) {
      entry.name = line;
    } else {
      entry.name = line.substr(0, ipBar);
      entry.ip = line.substr(ipBar + 1, portBar - ipBar - 1);
      entry.port = line.substr(portBar + 1);
    }
    names.push_back(std::move(entry));
  }
  return names;
}

Incoming ReadIncoming(const Frame& frame) {
  Incoming in;
  // The server writes names into the header unescaped, so a "|" in a name adds fields: the
  // kind is then the last one.
  const std::string& kind =
      frame.fields.size() > kFieldKind + 1 ? frame.fields.back() : frame.header.kind;
  in.kind = kind;
  in.fileName = frame.header.fileName;
  in.byteCount = frame.header.byteCount;
  if (frame.bodyDropped) {
    in.type = Incoming::Type::kTooLarge;
    return in;
  }
  if (kind == texts::kKindChat) {
    in.type = Incoming::Type::kChat;
    Lines lines = LinesOf(frame);
    // Lines 0 and 1 are the sender and the recipient, whatever "|" they hold; the message
    // follows.
    in.from = lines.size() > 0 ? lines[0] : frame.header.from;
    in.to = lines.size() > 1 ? lines[1] : frame.header.to;
    if (lines.size() > 2) in.lines.assign(lines.begin() + 2, lines.end());
  } else if (kind == texts::kKindName && frame.header.fileName == texts::kHeartbeatReplyFile) {
    in.type = Incoming::Type::kHeartbeatReply;
    in.lines = LinesOf(frame);
  } else if (kind == texts::kKindName) {
    in.type = Incoming::Type::kNameList;
    in.names = ReadNameList(LinesOf(frame));
  } else if (kind == texts::kKindNotice) {
    in.type = Incoming::Type::kNotice;
    in.lines = LinesOf(frame);
  } else if (kind == texts::kKindLoginOk) {
    in.type = Incoming::Type::kLoginOk;
    in.account = AccountOf(frame);
  } else if (kind == texts::kKindLoginNo) {
    in.type = Incoming::Type::kLoginNo;
    in.account = AccountOf(frame);
  } else if (kind == texts::kKindRegisterOk) {
    in.type = Incoming::Type::kRegisterOk;
    in.account = AccountOf(frame);
  } else if (kind == texts::kKindRegisterNo) {
    in.type = Incoming::Type::kRegisterNo;
    in.account = AccountOf(frame);
  } else {
    in.type = Incoming::Type::kUnknown;
  }
  return in;
}

}  // namespace framechat
