// The frame reader fed arbitrary bytes. Properties, beyond not crashing:
// - the same input fed whole, one byte at a time, and in pieces whose sizes come from the data
//   gives the same frames (fields, header, body), the same bad state and error, and takes the
//   same number of bytes;
// - a step never takes more than it was given, every non-empty step makes progress, body bytes
//   are the tail of what a step took, and a header never holds more than 16384 bytes before its
//   LF (the LF makes 16385; byte 16385 that is not the LF is the one that fails it);
// - an accepted header, written again by the sender's own BuildHeaderLine, reads back the same
//   when its fields hold no "|", start with no double quote and still fit the limit;
// - byte counts convert exactly as an independent model of the integer rules says;
// - fields quoted by the header rules split back into the same fields.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "tests/fuzz/fuzz_check.h"
#include "transport/frame_header.h"
#include "transport/frame_parser.h"
#include "transport/limits.h"

namespace framechat {
namespace {

using State = FrameParser::State;

struct Frame {
  HeaderFields fields;
  FrameHeader header;
  bool headerRead = false;
  std::string body;

  bool operator==(const Frame& o) const {
    return fields == o.fields && header.fileName == o.header.fileName &&
           header.byteCount == o.header.byteCount && header.from == o.header.from &&
           header.to == o.header.to && header.kind == o.header.kind && headerRead == o.headerRead &&
           body == o.body;
  }
};

struct Outcome {
  std::vector<Frame> frames;  // complete frames, in order
  Frame last;                 // the frame in progress at the end, or the one that went bad
  bool bad = false;
  std::optional<ErrorKind> errorKind;  // when bad
  std::string errorMessage;
  std::size_t consumed = 0;
  State finalState = State::kHeader;
  uint64_t finalRemaining = 0;

  bool operator==(const Outcome& o) const {
    return frames == o.frames && last == o.last && bad == o.bad && errorKind == o.errorKind &&
           errorMessage == o.errorMessage && consumed == o.consumed && finalState == o.finalState &&
           finalRemaining == o.finalRemaining;
  }
};

enum class Cutting { kWhole, kOneByte, kFromData };

// Piece sizes read from the data itself: mostly small, now and then one large enough to carry
// a header past its limit in one go.
std::size_t PieceSize(std::string_view data, std::size_t pos, std::size_t round) {
  const auto b = static_cast<unsigned char>(data[(pos * 7 + round * 13) % data.size()]);
  return b < 240 ? 1 + b % 29 : 1 + static_cast<std::size_t>(b - 240) * 1500;
}

// The integer rules of byte counts, written independently of StrToInt: leading spaces, an
// optional sign, decimal digits in the signed 32-bit range, or up to 32 bits of hexadecimal
// after "$", "x", "X", "0x" or "0X" (taken as a signed value, negated by a minus sign).
std::optional<int32_t> ModelStrToInt(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(start);
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X")) {
    base = 16;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    const bool digit = c >= '0' && c <= '9';
    const bool hexLetter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(base == 16 && hexLetter)) return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  if (base == 10) {
    if (value > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) return std::nullopt;
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(value)
                                         : static_cast<int64_t>(value));
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  const uint32_t bits = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return static_cast<int32_t>(bits);
}

std::optional<int32_t> TryStrToInt(std::string_view text) {
  try {
    return StrToInt(text);
  } catch (const Error& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::kConvert);
    return std::nullopt;
  }
}

void CheckAcceptedHeader(const FrameParser& parser) {
  const HeaderFields& fields = parser.fields();
  const FrameHeader& header = parser.header();
  FUZZ_CHECK(fields.size() >= 2);
  for (const std::string& field : fields) FUZZ_CHECK(IsValidUtf8(field));
  FUZZ_CHECK(header.fileName == fields[kFieldFileName]);
  FUZZ_CHECK(header.byteCount >= 0);
  FUZZ_CHECK(ModelStrToInt(fields[kFieldByteCount]) == header.byteCount);
  FUZZ_CHECK(header.from == (fields.size() > kFieldFrom ? fields[kFieldFrom] : ""));
  FUZZ_CHECK(header.to == (fields.size() > kFieldTo ? fields[kFieldTo] : ""));
  FUZZ_CHECK(header.kind == (fields.size() > kFieldKind ? fields[kFieldKind] : ""));
}

// The sender's header line for an accepted header reads back as the same header.
void CheckHeaderRewrites(const FrameHeader& header) {
  for (const std::string* field : {&header.fileName, &header.from, &header.to, &header.kind}) {
    if (field->find('|') != std::string::npos || field->starts_with("\"")) return;
  }
  const std::string line = BuildHeaderLine(
      {.fileName = header.fileName, .from = header.from, .to = header.to, .kind = header.kind},
      header.byteCount);
  // Each invalid byte read as U+FFFD takes three, so a header near the limit may not fit again.
  if (line.size() - 1 > limits::kMaxHeaderBytes) return;
  FrameParser again;
  const auto step = again.Feed(line);
  FUZZ_CHECK(step.consumed == line.size());
  FUZZ_CHECK(step.headerReady);
  const HeaderFields expected = {header.fileName, std::to_string(header.byteCount), header.from,
                                 header.to, header.kind};
  FUZZ_CHECK(again.fields() == expected);
  FUZZ_CHECK(again.header().fileName == header.fileName);
  FUZZ_CHECK(again.header().byteCount == header.byteCount);
  FUZZ_CHECK(again.header().from == header.from);
  FUZZ_CHECK(again.header().to == header.to);
  FUZZ_CHECK(again.header().kind == header.kind);
}

Outcome Run(std::string_view input, Cutting cutting) {
  Outcome out;
  FrameParser parser;
  Frame current;
  std::size_t headerBytes = 0;  // bytes of the current header taken so far, its LF included
  std::size_t pos = 0;
  std::size_t round = 0;
  while (pos < input.size() && !out.bad) {
    std::size_t size = input.size() - pos;
    if (cutting == Cutting::kOneByte) size = 1;
    if (cutting == Cutting::kFromData) size = std::min(size, PieceSize(input, pos, round++));
    std::string_view piece = input.substr(pos, size);
    pos += size;
    while (!piece.empty()) {
      const State before = parser.state();
      FUZZ_CHECK(before == State::kHeader || before == State::kBody);
      const FrameParser::Step step = parser.Feed(piece);
      FUZZ_CHECK(step.consumed <= piece.size());
      FUZZ_CHECK(step.consumed > 0);
      FUZZ_CHECK(step.body.size() <= step.consumed);
      if (!step.body.empty()) {
        FUZZ_CHECK(step.body.data() + step.body.size() == piece.data() + step.consumed);
      }
      if (before == State::kHeader) {
        headerBytes += step.consumed - step.body.size();
      } else {
        FUZZ_CHECK(!step.headerReady);
        FUZZ_CHECK(step.body.size() == step.consumed);
      }
      FUZZ_CHECK(headerBytes <= limits::kMaxHeaderBytes + 1);
      if (parser.state() == State::kHeader) {
        // Still no LF: everything taken is buffered, and that stays within the limit.
        FUZZ_CHECK(step.consumed == piece.size());
        FUZZ_CHECK(headerBytes <= limits::kMaxHeaderBytes);
      }
      if (step.headerReady) {
        FUZZ_CHECK(!current.headerRead);
        CheckAcceptedHeader(parser);
        current.fields = parser.fields();
        current.header = parser.header();
        current.headerRead = true;
        if (cutting == Cutting::kWhole) CheckHeaderRewrites(current.header);
      }
      if (!step.body.empty()) FUZZ_CHECK(current.headerRead);
      current.body.append(step.body);
      out.consumed += step.consumed;
      piece.remove_prefix(step.consumed);

      if (parser.state() == State::kComplete) {
        FUZZ_CHECK(current.headerRead);
        FUZZ_CHECK(current.body.size() == static_cast<std::size_t>(current.header.byteCount));
        FUZZ_CHECK(parser.bodyRemaining() == 0);
        FUZZ_CHECK(parser.Feed(piece).consumed == 0);  // nothing more until Reset()
        out.frames.push_back(std::move(current));
        current = Frame{};
        headerBytes = 0;
        parser.Reset();
      } else if (parser.state() == State::kBad) {
        // Only a header goes bad, before any of its body.
        FUZZ_CHECK(before == State::kHeader && !step.headerReady && !current.headerRead);
        FUZZ_CHECK(parser.Feed(piece).consumed == 0);
        out.bad = true;
        out.errorKind = parser.error().kind();
        out.errorMessage = parser.error().what();
        if (out.errorKind == ErrorKind::kMaxLineLength) {
          FUZZ_CHECK(headerBytes == limits::kMaxHeaderBytes + 1);
        } else {
          FUZZ_CHECK(out.errorKind == ErrorKind::kListIndex ||
                     out.errorKind == ErrorKind::kConvert);
        }
        break;
      } else if (parser.state() == State::kBody) {
        FUZZ_CHECK(parser.bodyRemaining() + current.body.size() ==
                   static_cast<uint64_t>(current.header.byteCount));
      }
    }
  }
  if (!out.bad) FUZZ_CHECK(out.consumed == input.size());
  out.last = std::move(current);
  out.finalState = parser.state();
  out.finalRemaining = parser.bodyRemaining();
  return out;
}

// Integer texts from the data's first line, one per field: StrToInt agrees with the model on
// refusals as well as values, and a space in front changes nothing.
void CheckIntegerRules(std::string_view data) {
  const std::string_view firstLine = data.substr(0, std::min(data.find('\n'), std::size_t{512}));
  for (const std::string& text : SplitHeaderFields(firstLine)) {
    const std::optional<int32_t> value = TryStrToInt(text);
    FUZZ_CHECK(value == ModelStrToInt(text));
    if (value) FUZZ_CHECK(TryStrToInt(" " + text) == value);
  }
}

// Fields cut from the data at 0xFF (never part of UTF-8 text), each written bare when it can be
// and quoted otherwise, with inner double quotes doubled, split back into the same fields.
void CheckQuotedFieldsSplitBack(std::string_view data) {
  HeaderFields fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = data.find('\xFF', start);
    fields.emplace_back(data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back('|');
    const std::string& field = fields[i];
    const bool bare = field.find('|') == std::string::npos && !field.starts_with("\"");
    if (bare && (i + 1 < fields.size() || !field.empty() || i > 0)) {
      line += field;
      continue;
    }
    line.push_back('"');
    for (char c : field) {
      if (c == '"') line.push_back('"');
      line.push_back(c);
    }
    line.push_back('"');
  }
  FUZZ_CHECK(SplitHeaderFields(line) == fields);
}

}  // namespace
}  // namespace framechat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace framechat;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const Outcome whole = Run(input, Cutting::kWhole);
  FUZZ_CHECK(Run(input, Cutting::kOneByte) == whole);
  FUZZ_CHECK(Run(input, Cutting::kFromData) == whole);
  CheckIntegerRules(input);
  if (size <= 4096) CheckQuotedFieldsSplitBack(input);
  return 0;
}
