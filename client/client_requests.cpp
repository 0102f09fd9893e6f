#include "client/client_requests.h"

#include "base/errors.h"
#include "transport/frame_header.h"
#include "transport/refused_name.h"
#include "transport/texts.h"

namespace framechat {

namespace {

constexpr const char* kFrom = texts::kClient;
constexpr const char* kTo = texts::kServer;

}  // namespace

void SendRegisterRequest(FrameClient& client, const std::string& name,
                         const std::string& password) {
  client.SendLines({.fileName = texts::kRegisterRequestFile,
                    .from = kFrom,
                    .to = kTo,
                    .kind = texts::kKindRegister},
                   {name, password});
}

void SendLoginRequest(FrameClient& client, const std::string& name, const std::string& password) {
  client.SendLines(
      {.fileName = texts::kLoginRequestFile, .from = kFrom, .to = kTo, .kind = texts::kKindLogin},
      {name, password});
}

void SendNameRequest(FrameClient& client) {
  client.SendLines({.fileName = "name.txt", .from = kFrom, .to = kTo, .kind = texts::kKindName},
                   {});
}

void SendChatRequest(FrameClient& client, const std::string& sender, const std::string& recipient,
                     const Lines& message) {
  Lines lines{sender, recipient};
  lines.insert(lines.end(), message.begin(), message.end());
  client.SendLines(
      {.fileName = texts::kChatRequestFile, .from = kFrom, .to = kTo, .kind = texts::kKindChat},
      lines);
}

void SendHeartbeat(FrameClient& client, const Lines& lines) {
  client.SendLines({.fileName = texts::kHeartbeatRequestFile,
                    .from = kFrom,
                    .to = kTo,
                    .kind = texts::kKindHeartbeat},
                   lines);
}

std::string UploadName(const std::filesystem::path& path) {
  const std::string last = path.filename().string();
  const std::string name = ReduceFileName(last);
  auto refuse = [&](const std::string& why) {
    return Error(ErrorKind::kRefusedName, "cannot send \"" + last + "\": " + why);
  };
  // What a header line carries as it is: the server would read other bytes as U+FFFD, and a
  // line end would cut the header.
  if (!IsValidUtf8(name)) throw refuse("its name is not UTF-8");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) throw refuse("its name holds a control character");
  }
  switch (RefusedFileName(name)) {
    case NameRefusal::kNone:
      return name;
    case NameRefusal::kNoFile:
      throw refuse("it names no file");
    case NameRefusal::kServerFile:
      throw refuse("the server refuses files named \"" + name + "\"");
  }
  throw refuse("it names no file");  // not reached: every verdict is handled above
}

void SendUpload(FrameClient& client, const std::filesystem::path& path,
                const FrameClient::Progress& progress) {
  // The header line quotes a name with "|" or a leading quote, so it stays field 0.
  const std::string name = UploadName(path);
  client.SendFile({.fileName = name, .from = kFrom, .to = kTo, .kind = texts::kKindFile}, path,
                  progress);
}

Lines MessageLines(const std::string& text) {
  // The same line ends as an exchange file has: CR LF, CR or LF.
  Lines lines(1);
  // Each line end opens a new line, so a text that ends in one yields an empty last line:
  // "a\r\nb\n" gives "a", "b" and "". An empty text gives one empty line.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += text[i];
    }
  }
  return lines;
}

}  // namespace framechat
