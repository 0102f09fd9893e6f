/*
 * Drives FrameParser with byte strings and checks the frames, the errors, the number of bytes
 * taken and the state it stops in. Run plays the connection: it feeds pieces, collects header and
 * body from Feed's steps, calls Reset after a completed frame and packs the result into an
 * Outcome. RunAll does that with three piece sizes and demands equal Outcomes, so a result must
 * not depend on how the bytes arrive. Other tests call Feed directly, to pin down what a single
 * step reports.
 */
#include "transport/frame_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/limits.h"

namespace framechat {
namespace {

using namespace std::string_literals;
using State = FrameParser::State;

// Keeps the split fields beside the parsed header, since a sixth field and the count as it was
// written show up in fields alone.
struct Frame {
  HeaderFields fields;
  FrameHeader header;
  std::string body;
  bool operator==(const Frame& o) const {
    return fields == o.fields && header.fileName == o.header.fileName &&
           header.byteCount == o.header.byteCount && header.from == o.header.from &&
           header.to == o.header.to && header.kind == o.header.kind && body == o.body;
  }
};

struct Outcome {
  std::vector<Frame> frames;
  bool bad = false;
  std::optional<ErrorKind> errorKind;  // when bad
  std::string errorMessage;
  std::size_t consumed = 0;       // bytes of the whole input the parser took
  std::size_t badFrameBody = 0;   // body bytes handed out for the frame that went bad
  State finalState = State::kHeader;
  uint64_t finalRemaining = 0;
  bool operator==(const Outcome& o) const {
    return frames == o.frames && bad == o.bad && errorKind == o.errorKind &&
           errorMessage == o.errorMessage && consumed == o.consumed &&
           badFrameBody == o.badFrameBody && finalState == o.finalState &&
           finalRemaining == o.finalRemaining;
  }
};

// Feeds input the way a connection would, in pieces of chunk bytes (0: all at once).
Outcome Run(const std::string& input, std::size_t chunk) {
  Outcome out;
  FrameParser parser;
  // These two outlive a piece: a header may be finished in one piece and its body arrive in later
  // ones.
  Frame current;
  bool haveHeader = false;
  std::size_t pos = 0;
  while (pos < input.size() && !out.bad) {
    const std::size_t size = chunk == 0 ? input.size() - pos : std::min(chunk, input.size() - pos);
    std::string_view piece(input.data() + pos, size);
    // One piece can hold the end of a frame and the start of the next, so what a step leaves is
    // fed again. The parser keeps an unfinished header itself; bytes it has taken are not fed
    // twice.
    while (!piece.empty()) {
      const FrameParser::Step step = parser.Feed(piece);
      EXPECT_LE(step.consumed, piece.size());
      if (!step.body.empty()) {
        // The body is a view into the input, within the consumed bytes.
        EXPECT_GE(step.body.data(), piece.data());
        EXPECT_LE(step.body.data() + step.body.size(), piece.data() + step.consumed);
        EXPECT_TRUE(haveHeader || step.headerReady);
      }
      // Expected once per frame. The fields are copied out because Reset() empties them before the
      // next frame is read.
      if (step.headerReady) {
        EXPECT_FALSE(haveHeader);
        haveHeader = true;
        current.fields = parser.fields();
        current.header = parser.header();
      }
      current.body.append(step.body);
      out.consumed += step.consumed;
      piece.remove_prefix(step.consumed);
      // Checked after the body is added, because the step that delivers the header can complete
      // the frame as well, as with a count of 0.
      if (parser.state() == State::kComplete) {
        EXPECT_TRUE(haveHeader);
        EXPECT_EQ(current.body.size(), static_cast<std::size_t>(current.header.byteCount));
        EXPECT_EQ(parser.bodyRemaining(), 0u);
        out.frames.push_back(current);
        current = Frame{};
        haveHeader = false;
        // Once complete, nothing more is taken until Reset().
        EXPECT_EQ(parser.Feed(piece).consumed, 0u);
        parser.Reset();
        EXPECT_EQ(parser.state(), State::kHeader);
      } else if (parser.state() == State::kBad) {
        out.bad = true;
        out.errorKind = parser.error().kind();
        out.errorMessage = parser.error().what();
        out.badFrameBody = current.body.size();
        // Bad lasts until Reset(): neither the rest of the piece nor a fresh line is taken.
        EXPECT_EQ(parser.Feed(piece).consumed, 0u);
        EXPECT_EQ(parser.Feed("x\n").consumed, 0u);
        break;
      } else if (step.consumed == 0) {
        // With bytes left and nothing taken the inner loop would spin forever, so a stall is
        // reported and the piece given up.
        ADD_FAILURE() << "no progress in state " << static_cast<int>(parser.state());
        break;
      }
    }
    pos += size;
  }
  out.finalState = parser.state();
  out.finalRemaining = parser.bodyRemaining();
  return out;
}

// Whole, in 1-byte pieces and in 7-byte pieces: all three must agree.
Outcome RunAll(const std::string& input) {
  const Outcome whole = Run(input, 0);
  // Single bytes put a break at every point: between CR and LF, inside the count, inside a UTF-8
  // sequence. Pieces of seven can also hold the end of a header together with the start of its
  // body.
  const Outcome ones = Run(input, 1);
  const Outcome sevens = Run(input, 7);
  EXPECT_TRUE(whole == ones) << "1-byte pieces differ";
  EXPECT_TRUE(whole == sevens) << "7-byte pieces differ";
  return whole;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so 256 bytes in a row take 256 different values. CR appears at index 2 (2 * 131 +
  // 7 = 269, less 256 is 13) and LF at index 129, so longer bodies contain line ends that must not
  // be read as such.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

struct AcceptedCase {
  const char* name;
  std::string input;
  HeaderFields fields;
  std::string body;
};

// One frame each; the header's named fields are the first five of fields.
TEST(FrameParser, AcceptedHeaders) {
  // One CR directly before the LF belongs to the line end; a second one stays in the last field.
  // The count's text is kept as sent, so $C stays $C in fields while 12 body bytes are taken.
  const AcceptedCase cases[] = {
      {"CR LF", "a.txt|3|x|y|file\r\nabc", {"a.txt", "3", "x", "y", "file"}, "abc"},
      {"LF alone", "a.txt|3|x|y|file\nabc", {"a.txt", "3", "x", "y", "file"}, "abc"},
      {"CR CR LF keeps one CR", "a.txt|3|x|y|file\r\r\nabc", {"a.txt", "3", "x", "y", "file\r"},
       "abc"},
      {"a lone CR is content", "a.txt|1|x\ry|z|file\nQ", {"a.txt", "1", "x\ry", "z", "file"}, "Q"},
      {"six fields", "a.txt|3|x|y|file|extra\r\nabc", {"a.txt", "3", "x", "y", "file", "extra"},
       "abc"},
      {"two fields", "a.txt|3\r\nabc", {"a.txt", "3"}, "abc"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF.txt|1|\xE4\xBD|y|file\r\nZ",
       {"a\xEF\xBF\xBD.txt", "1", "\xEF\xBF\xBD", "y", "file"}, "Z"},
      {"a quoted field holds a bar", "\"a|b.txt\"|2|x|y|file\r\nok",
       {"a|b.txt", "2", "x", "y", "file"}, "ok"},
      {"NUL is content", "a\0b|1|x|y|file\r\n\0"s, {"a\0b"s, "1", "x", "y", "file"}, "\0"s},
      {"count with a leading blank", "a.txt| 12|x|y|file\r\n123456789012",
       {"a.txt", " 12", "x", "y", "file"}, "123456789012"},
      {"count in hex with $", "a.txt|$C|x|y|file\r\n123456789012",
       {"a.txt", "$C", "x", "y", "file"}, "123456789012"},
      {"count in hex with 0x", "a.txt|0xC|x|y|file\r\n123456789012",
       {"a.txt", "0xC", "x", "y", "file"}, "123456789012"},
      {"count with a plus sign", "a.txt|+12|x|y|file\r\n123456789012",
       {"a.txt", "+12", "x", "y", "file"}, "123456789012"},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunAll(c.input);
    EXPECT_FALSE(o.bad) << o.errorMessage;
    ASSERT_EQ(o.frames.size(), 1u);
    const Frame& f = o.frames[0];
    EXPECT_EQ(f.fields, c.fields);
    EXPECT_EQ(f.body, c.body);
    // Positions past the end expect an empty string, which the two-field row needs for from, to
    // and kind.
    auto field = [&](std::size_t i) { return i < c.fields.size() ? c.fields[i] : ""s; };
    EXPECT_EQ(f.header.fileName, field(0));
    EXPECT_EQ(f.header.from, field(2));
    EXPECT_EQ(f.header.to, field(3));
    EXPECT_EQ(f.header.kind, field(4));
    EXPECT_EQ(o.consumed, c.input.size());
    EXPECT_EQ(o.finalState, State::kHeader);
  }
}

struct RefusedCase {
  const char* name;
  std::string input;
  ErrorKind kind;
  std::string message;
};

// The header line is taken and refused; nothing of the body is.
TEST(FrameParser, RefusedHeaders) {
  // -5 is a valid integer to StrToInt and is turned down for being negative, hence its different
  // message. An empty line splits into no fields, so the missing index is 0 and not 1.
  const RefusedCase cases[] = {
      {"one field", "a.txt\r\nabc", ErrorKind::kListIndex, "List index out of bounds (1)"},
      {"an empty line, CR LF", "\r\nabc", ErrorKind::kListIndex, "List index out of bounds (0)"},
      {"an empty line, LF", "\nabc", ErrorKind::kListIndex, "List index out of bounds (0)"},
      {"a negative count", "a.txt|-5|x|y|file\r\n12345", ErrorKind::kConvert,
       "'-5' is not a valid byte count"},
      {"a blank after the count", "a.txt|12 |x|y|file\r\n123456789012", ErrorKind::kConvert,
       "'12 ' is not a valid integer value"},
      {"an empty count", "a.txt||x|y|file\r\n123456789012", ErrorKind::kConvert,
       "'' is not a valid integer value"},
      {"a count beyond 32 bits", "a.txt|3000000000|x|y|file\r\n123456789012",
       ErrorKind::kConvert, "'3000000000' is not a valid integer value"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunAll(c.input);
    EXPECT_TRUE(o.bad);
    EXPECT_TRUE(o.frames.empty());
    EXPECT_EQ(o.errorKind, c.kind);
    EXPECT_EQ(o.errorMessage, c.message);
    EXPECT_EQ(o.badFrameBody, 0u);
    // Taken up to and including the LF: in the first row that is 7 bytes, and abc is left.
    EXPECT_EQ(o.consumed, c.input.find('\n') + 1);
  }
}

// Pads the last field with k up to n bytes, the line end not included. n must not be smaller than
// the fixed part, 12 bytes with a one-digit count, or the subtraction wraps.
std::string HeaderOfLength(std::size_t n, const std::string& count = "0") {
  std::string line = "a.txt|" + count + "|x|y|";
  line += std::string(n - line.size(), 'k');
  return line;
}

TEST(FrameParser, HeaderOf16384BytesAccepted) {
  const std::string line = HeaderOfLength(limits::kMaxHeaderBytes, "2");
  ASSERT_EQ(line.size(), 16384u);
  const Outcome o = RunAll(line + "\nhi");
  EXPECT_FALSE(o.bad);
  ASSERT_EQ(o.frames.size(), 1u);
  EXPECT_EQ(o.frames[0].header.kind.size(), 16384u - 12u);
  EXPECT_EQ(o.frames[0].body, "hi");

  // The CR before the LF counts: 16383 bytes and CR is still 16384.
  const Outcome cr = RunAll(HeaderOfLength(limits::kMaxHeaderBytes - 1, "2") + "\r\nhi");
  EXPECT_FALSE(cr.bad);
  ASSERT_EQ(cr.frames.size(), 1u);
  // The CR used up one byte of the limit but is not part of the field.
  EXPECT_EQ(cr.frames[0].header.kind.size(), 16383u - 12u);
}

TEST(FrameParser, HeaderOf16385BytesBad) {
  const Outcome o = RunAll(HeaderOfLength(limits::kMaxHeaderBytes + 1, "2") + "\nhi");
  EXPECT_TRUE(o.bad);
  EXPECT_TRUE(o.frames.empty());
  EXPECT_EQ(o.errorKind, ErrorKind::kMaxLineLength);
  EXPECT_EQ(o.errorMessage, "Max line length exceeded.");
  EXPECT_EQ(o.consumed, 16385u);  // detected at byte 16385, the LF and body are never taken

  // 16384 bytes and a CR before the LF are 16385.
  const Outcome cr = RunAll(HeaderOfLength(limits::kMaxHeaderBytes, "2") + "\r\nhi");
  EXPECT_TRUE(cr.bad);
  EXPECT_EQ(cr.errorKind, ErrorKind::kMaxLineLength);
}

// No LF ever comes. The error at byte 16385 shows that the parser does not wait for a line end
// before it measures the line.
TEST(FrameParser, EndlessHeaderStopsAtTheLimit) {
  const std::string flood(1 << 20, 'z');
  const Outcome o = RunAll(flood);
  EXPECT_TRUE(o.bad);
  EXPECT_EQ(o.errorKind, ErrorKind::kMaxLineLength);
  EXPECT_EQ(o.consumed, limits::kMaxHeaderBytes + 1);
}

TEST(FrameParser, ZeroByteCountThenNextHeader) {
  const Outcome o = RunAll("e.txt|0|x|y|file\r\nb.txt|2|x|y|file\r\nhi");
  ASSERT_EQ(o.frames.size(), 2u);
  EXPECT_EQ(o.frames[0].header.fileName, "e.txt");
  EXPECT_EQ(o.frames[0].body, "");
  EXPECT_EQ(o.frames[1].header.fileName, "b.txt");
  EXPECT_EQ(o.frames[1].body, "hi");
}

TEST(FrameParser, ZeroByteCountCompletesAtOnce) {
  FrameParser p;
  const auto step = p.Feed("e.txt|0|x|y|file\r\nnext");
  EXPECT_TRUE(step.headerReady);
  EXPECT_TRUE(step.body.empty());
  // 16 bytes of header line plus CR LF; the word next is left for the following frame.
  EXPECT_EQ(step.consumed, 18u);
  EXPECT_EQ(p.state(), State::kComplete);
}

TEST(FrameParser, BodiesByteForByte) {
  for (std::size_t n : {1u, 4095u, 4096u, 4097u, 8192u, 8193u}) {
    SCOPED_TRACE(n);
    const std::string body = Pattern(n);
    // A body cut one byte short or long would spoil this frame's header, so it proves where the
    // first frame ended.
    const std::string trailer = "t.txt|1|x|y|file\r\nT";
    const Outcome o = RunAll("b.bin|" + std::to_string(n) + "|x|y|file\r\n" + body + trailer);
    ASSERT_EQ(o.frames.size(), 2u);
    EXPECT_EQ(o.frames[0].header.byteCount, static_cast<int32_t>(n));
    EXPECT_TRUE(o.frames[0].body == body);
    EXPECT_EQ(o.frames[0].body.substr(n - 1), body.substr(n - 1));
    EXPECT_EQ(o.frames[1].header.fileName, "t.txt");
    EXPECT_EQ(o.frames[1].body, "T");
  }
}

TEST(FrameParser, TwoFramesBackToBack) {
  // Both bodies consist of bytes that would mean something in a header. The counts 3 and 4 alone
  // decide where they end.
  const Outcome o = RunAll("one.txt|3|a|b|chat\r\n\n\r|two.txt|4|c|d|name\r\n\r\n\r\n");
  ASSERT_EQ(o.frames.size(), 2u);
  EXPECT_EQ(o.frames[0].body, "\n\r|");
  EXPECT_EQ(o.frames[1].fields, (HeaderFields{"two.txt", "4", "c", "d", "name"}));
  EXPECT_EQ(o.frames[1].body, "\r\n\r\n");
  EXPECT_EQ(o.finalState, State::kHeader);
}

TEST(FrameParser, IncompleteFrameStaysPending) {
  const Outcome header = RunAll("a.txt|10|x|y|fi");
  EXPECT_TRUE(header.frames.empty());
  EXPECT_FALSE(header.bad);
  EXPECT_EQ(header.finalState, State::kHeader);

  // Running out of input is no error. Of 10 body bytes 4 have come, so 6 remain.
  const Outcome body = RunAll("a.txt|10|x|y|file\r\n1234");
  EXPECT_TRUE(body.frames.empty());
  EXPECT_FALSE(body.bad);
  EXPECT_EQ(body.finalState, State::kBody);
  EXPECT_EQ(body.finalRemaining, 6u);
}

TEST(FrameParser, HeaderAndBodyInOneStep) {
  FrameParser p;
  // Named, because step.body points into it: a temporary string would be gone by the time body is
  // read.
  const std::string input = "a.txt|3|x|y|file\r\nabcNEXT";
  const auto step = p.Feed(input);
  EXPECT_TRUE(step.headerReady);
  EXPECT_EQ(step.body, "abc");
  EXPECT_EQ(step.body.data(), input.data() + 18);
  // 18 bytes of header line and 3 of body. The step stops there and leaves NEXT, since Reset()
  // must come before another frame.
  EXPECT_EQ(step.consumed, 21u);
  EXPECT_EQ(p.state(), State::kComplete);
  EXPECT_EQ(p.header().byteCount, 3);
}

TEST(FrameParser, ResetAfterBad) {
  FrameParser p;
  p.Feed("\n");
  ASSERT_EQ(p.state(), State::kBad);
  // A good frame is not taken in the bad state; the same bytes are accepted after Reset().
  EXPECT_EQ(p.Feed("a.txt|1\nZ").consumed, 0u);
  p.Reset();
  EXPECT_EQ(p.state(), State::kHeader);
  EXPECT_TRUE(p.fields().empty());
  const auto step = p.Feed("a.txt|1\nZ");
  EXPECT_TRUE(step.headerReady);
  EXPECT_EQ(step.body, "Z");
  EXPECT_EQ(p.state(), State::kComplete);
}

// An empty piece changes nothing and does not count as the end of the input.
TEST(FrameParser, EmptyFeed) {
  FrameParser p;
  const auto step = p.Feed("");
  EXPECT_EQ(step.consumed, 0u);
  EXPECT_FALSE(step.headerReady);
  EXPECT_EQ(p.state(), State::kHeader);
}

}  // namespace
}  // namespace framechat
