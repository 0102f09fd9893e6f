// The client's side of server frames: arbitrary bytes from a "server" over a real loopback
// connection into FrameClient::Receive, then each frame through ReadIncoming. Properties, beyond
// not crashing:
// - Receive, called as pieces arrive and again after the server has closed, gives exactly the
//   frames that the frame reader finds in the whole input, then the reader's error for a bad
//   header or "connection closed" otherwise; it never waits once the server has closed;
// - a body past maxBody is dropped, and only then;
// - ReadIncoming never throws; the kind (the last field of a longer header) and for "name" the
//   file decide the type; lines hold no line ends; a chat's sender and recipient are its first
//   two lines; name-list entries put back together give their lines;
// - what the terminal client shows for a frame (ShowIncoming) holds no byte that steers a
//   terminal: no control character but tab and LF, no bidirectional override.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/frame_client.h"
#include "client/incoming.h"
#include "client/screen_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;

// Inputs beyond this are cut, so that every write fits the loopback buffers at once.
constexpr std::size_t kMaxInput = 32 * 1024;

struct Expected {
  std::vector<Frame> frames;
  std::optional<Error> error;  // the reader's error, when the input ends in a bad header
};

// What the frame reader, fed the whole input, finds in it.
Expected ReadWhole(std::string_view input, uint64_t maxBody) {
  Expected out;
  // A TLS record where the first header should begin is refused before anything is parsed.
  if (input.size() >= 2 && (input[0] == 0x15 || input[0] == 0x16) && input[1] == 0x03) {
    out.error = Error(ErrorKind::kSocket,
                      "the server answered in TLS, not in plain frames: connect with --tls");
    return out;
  }
  FrameParser parser;
  Frame current;
  while (!input.empty()) {
    const auto step = parser.Feed(input);
    if (step.headerReady && static_cast<uint64_t>(parser.header().byteCount) > maxBody) {
      current.bodyDropped = true;
    }
    if (!current.bodyDropped) current.body.append(step.body);
    input.remove_prefix(step.consumed);
    if (parser.state() == FrameParser::State::kBad) {
      out.error = parser.error();
      break;
    }
    if (parser.state() == FrameParser::State::kComplete) {
      current.fields = parser.fields();
      current.header = parser.header();
      out.frames.push_back(std::move(current));
      current = Frame{};
      parser.Reset();
    }
  }
  return out;
}

bool SameFrame(const Frame& a, const Frame& b) {
  return a.fields == b.fields && a.header.fileName == b.header.fileName &&
         a.header.byteCount == b.header.byteCount && a.header.from == b.header.from &&
         a.header.to == b.header.to && a.header.kind == b.header.kind && a.body == b.body &&
         a.bodyDropped == b.bodyDropped;
}

// A listening socket on loopback for the whole run: each input gets its own connection.
int ListeningSocket(uint16_t* port) {
  static int fd = -1;
  static uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(fd, 16) == 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  *port = bound;
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CheckLines(const Lines& lines) {
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(IsValidUtf8(line));
  }
}

// True when text, valid UTF-8, holds nothing a terminal acts on but the line ends: no C0
// control other than tab and LF, no DEL, no C1 control, no bidirectional override or isolate.
bool SafeForTerminal(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += length;
    if (cp == '\t' || cp == '\n') continue;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      return false;
    }
  }
  return true;
}

void CheckIncoming(const Frame& frame) {
  Incoming in;
  try {
    in = ReadIncoming(frame);
  } catch (...) {
    FUZZ_CHECK(!"ReadIncoming threw");
  }
  // A "|" in a name written unquoted adds fields; the kind is the last. A header cut short
  // (a name that opens a quote and never closes it) is read by the server's own file names.
  static const std::map<std::string, std::string> kKindOfFile = {
      {"dengluok.txt", "dengluok"}, {"dengluno.txt", "dengluno"}, {"zhuceok.txt", "zhuceok"},
      {"zhuceno.txt", "zhuceno"},   {"chatall.txt", "chat"},      {"chatsame.txt", "chat"},
      {"chatone.txt", "chat"},      {"namelist.txt", "name"},     {"xintiaos.txt", "name"},
      {"xiaoxi.txt", "xiaoxi"}};
  std::string kind;
  if (frame.fields.size() > kFieldKind) {
    kind = frame.fields.back();
  } else if (auto it = kKindOfFile.find(frame.header.fileName); it != kKindOfFile.end()) {
    kind = it->second;
  }
  using Type = Incoming::Type;
  Type expected = Type::kUnknown;
  if (frame.bodyDropped) {
    expected = Type::kTooLarge;
  } else if (kind == "chat") {
    expected = Type::kChat;
  } else if (kind == "name") {
    expected = frame.header.fileName == "xintiaos.txt" ? Type::kHeartbeatReply : Type::kNameList;
  } else if (kind == "xiaoxi") {
    expected = Type::kNotice;
  } else if (kind == "dengluok") {
    expected = Type::kLoginOk;
  } else if (kind == "dengluno") {
    expected = Type::kLoginNo;
  } else if (kind == "zhuceok") {
    expected = Type::kRegisterOk;
  } else if (kind == "zhuceno") {
    expected = Type::kRegisterNo;
  }
  FUZZ_CHECK(in.type == expected);
  FUZZ_CHECK(in.kind == kind && in.fileName == frame.header.fileName);
  FUZZ_CHECK(in.byteCount == frame.header.byteCount);
  CheckLines(in.lines);
  // What the terminal client prints for it cannot steer the terminal.
  const std::string shown = ShowIncoming(in);
  FUZZ_CHECK(!shown.empty() && shown.back() == '\n');
  FUZZ_CHECK(SafeForTerminal(shown));
  FUZZ_CHECK(IsValidUtf8(in.account));
  FUZZ_CHECK(in.account.find_first_of("\r\n") == std::string::npos);

  // Text bodies read exactly as the exchange-file decoder reads them.
  std::optional<Lines> lines;
  if (!frame.bodyDropped && IsValidUtf8(frame.body)) lines = DecodeExchangeFile(frame.body);
  if (in.type == Type::kChat && lines) {
    // Lines 0 and 1 name the sender and the recipient; the header's fields stand in for them
    // when the body is shorter.
    FUZZ_CHECK(in.from == (lines->size() > 0 ? (*lines)[0] : frame.header.from));
    FUZZ_CHECK(in.to == (lines->size() > 1 ? (*lines)[1] : frame.header.to));
    const Lines message(lines->size() > 2 ? lines->begin() + 2 : lines->end(), lines->end());
    FUZZ_CHECK(in.lines == message);
  }
  if ((in.type == Type::kHeartbeatReply || in.type == Type::kNotice) && lines) {
    FUZZ_CHECK(in.lines == *lines);
  }
  if (in.type == Type::kNameList) {
    if (lines) FUZZ_CHECK(in.names.size() == lines->size());
    for (std::size_t i = 0; i < in.names.size(); ++i) {
      const NameEntry& e = in.names[i];
      FUZZ_CHECK(e.ip.find('|') == std::string::npos && e.port.find('|') == std::string::npos);
      if (lines) {
        const std::string& line = (*lines)[i];
        FUZZ_CHECK(e.name + "|" + e.ip + "|" + e.port == line ||
                   (e.ip.empty() && e.port.empty() && e.name == line));
      }
    }
  }
  if (lines && !lines->empty() &&
      (in.type == Type::kLoginOk || in.type == Type::kLoginNo || in.type == Type::kRegisterOk ||
       in.type == Type::kRegisterNo)) {
    FUZZ_CHECK(in.account == (*lines)[0]);
  }
}

}  // namespace
}  // namespace framechat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace framechat;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), std::min(size, kMaxInput));
  // The last byte decides whether bodies past 64 bytes are dropped.
  const uint64_t maxBody = (data[size - 1] & 1) ? 64 : uint64_t(1) << 31;
  const Expected expected = ReadWhole(input, maxBody);
  for (const Frame& frame : expected.frames) CheckIncoming(frame);

  uint16_t port = 0;
  const int listener = ListeningSocket(&port);
  FrameClient client = FrameClient::Connect("127.0.0.1", port);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(server >= 0);

  std::vector<Frame> frames;
  std::optional<Error> error;
  const auto take = [&](std::chrono::milliseconds timeout) {
    try {
      auto frame = client.Receive(timeout, maxBody);
      if (frame) frames.push_back(std::move(*frame));
      return frame.has_value();
    } catch (const Error& e) {
      error = e;
      return false;
    }
  };

  // Pieces of sizes taken from the data, each followed by what has arrived so far.
  std::size_t pos = 0;
  while (pos < input.size() && !error) {
    const auto b = static_cast<unsigned char>(input[pos]);
    const std::size_t piece = std::min<std::size_t>(input.size() - pos, 1 + b % 61);
    SendAll(server, input.substr(pos, piece));
    pos += piece;
    for (std::size_t i = 0; i <= expected.frames.size() && take(0ms); ++i) {
    }
  }
  ::shutdown(server, SHUT_WR);
  // After the close the rest comes out; the timeout only guards against a hang.
  for (std::size_t i = 0; i <= expected.frames.size() && !error; ++i) {
    if (!take(2000ms) && !error) FUZZ_CHECK(!"Receive waited after the server had closed");
  }
  FUZZ_CHECK(error.has_value());

  FUZZ_CHECK(frames.size() == expected.frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    FUZZ_CHECK(SameFrame(frames[i], expected.frames[i]));
  }
  if (expected.error) {
    FUZZ_CHECK(error->kind() == expected.error->kind());
    FUZZ_CHECK(std::string(error->what()) == expected.error->what());
  } else {
    FUZZ_CHECK(error->kind() == ErrorKind::kConnectionClosed);
  }

  client.Reset();  // a reset leaves no TIME_WAIT behind, so ports do not run out
  ::close(server);
  return 0;
}
