#include "client/incoming.h"

#include "base/host_and_port.h"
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

// The kind of each file the server sends. A header whose kind got lost (a name that begins
// with an unclosed double quote runs to the end of the line as one quoted field) is still read
// by its file name, which the server always writes itself.
const char* KindOfServerFile(const std::string& fileName) {
  static constexpr struct {
    const char* file;
    const char* kind;
  } kFiles[] = {
      {texts::kLoginOkFile, texts::kKindLoginOk},
      {texts::kLoginNoFile, texts::kKindLoginNo},
      {texts::kRegisterOkFile, texts::kKindRegisterOk},
      {texts::kRegisterNoFile, texts::kKindRegisterNo},
      {texts::kChatAllFile, texts::kKindChat},
      {texts::kChatSameFile, texts::kKindChat},
      {texts::kChatOneFile, texts::kKindChat},
      {texts::kNameListFile, texts::kKindName},
      {texts::kHeartbeatReplyFile, texts::kKindName},
      {texts::kNoticeFile, texts::kKindNotice},
  };
  for (const auto& f : kFiles) {
    if (fileName == f.file) return f.kind;
  }
  return "";
}

// The kind as the header carries it. When the server writes names unquoted, a "|" in a name
// adds fields and the kind is the last one; when it quotes them, the kind is field 4, which is
// then the last one too.
std::string KindOf(const Frame& frame) {
  if (frame.fields.size() > kFieldKind) return frame.fields.back();
  return KindOfServerFile(frame.header.fileName);
}

}  // namespace

std::string AddressOf(const NameEntry& entry) {
  return entry.port.empty() ? BracketedHost(entry.ip) : HostAndPort(entry.ip, entry.port);
}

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
  const std::string kind = KindOf(frame);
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
