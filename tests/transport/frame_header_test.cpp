/*
 * Checks the text side of the wire format with tables of inputs and exact results: cutting and
 * building header lines, reading the byte count, reducing file names, bracketing IPv6 hosts,
 * checking and repairing UTF-8. The pieces meet where BuildHeaderLine's output goes back through
 * SplitHeaderFields, and where ParseFrameHeader reads the second of the split fields as a number.
 * Refusals arrive as an Error whose kind and message are both compared, so a changed wording fails
 * here. The tests share no state.
 */
#include "transport/frame_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "base/host_and_port.h"

namespace framechat {
namespace {

using namespace std::string_literals;

struct SplitCase {
  std::string line;
  std::vector<std::string> fields;
};

// A quote opens a quoted field when it is the field's first byte; after a blank or a letter it is
// content. Inside, two quotes stand for one and a bar is content. The closing quote ends the field
// even with no bar behind it, so "a"b|c gives a, b, c. An unclosed quote runs to the end of the
// line: in "a"" the last two quotes are one character, and the field is a".
TEST(SplitHeaderFields, Table) {
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a|b", {"a", "b"}},
      {"a.txt|3|x|y|file", {"a.txt", "3", "x", "y", "file"}},
      {"a.txt|3|x|y|file|extra", {"a.txt", "3", "x", "y", "file", "extra"}},
      {"|", {"", ""}},
      {"|a", {"", "a"}},
      {"a|", {"a", ""}},
      {"a||b", {"a", "", "b"}},
      {"||", {"", "", ""}},
      {" a | b ", {" a ", " b "}},
      {"\ta\t|\tb", {"\ta\t", "\tb"}},
      {"a\0b|c"s, {"a\0b"s, "c"}},
      {"\"x.txt\"|3", {"x.txt", "3"}},
      {"\"a|b\"|3|from|to|kind", {"a|b", "3", "from", "to", "kind"}},
      {"\"say \"\"hi\"\"\"|1", {"say \"hi\"", "1"}},
      {"\"\"|1", {"", "1"}},
      {"\"\"", {""}},
      {"\"unclosed|3|x", {"unclosed|3|x"}},
      {"\"a\"\"", {"a\""}},
      {"\"a\"b|c", {"a", "b", "c"}},
      {"\"a\" |c", {"a", " ", "c"}},
      {"\"a\"|", {"a", ""}},
      {"\"a\"", {"a"}},
      {"a\"b\"|c", {"a\"b\"", "c"}},
      {"a|\"b|c\"", {"a", "b|c"}},
      {" \"a\"|b", {" \"a\"", "b"}},
      {"\r|x", {"\r", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitHeaderFields(c.line), c.fields) << "line: [" << c.line << "]";
  }
}

// Hex is read as a 32-bit pattern, so $80000000 is INT32_MIN and $FFFFFFFF is -1, while decimal
// has to fit the signed range. Leading zeros do not count against the width: $00000000FFFFFFFF is
// still -1.
TEST(StrToInt, Accepted) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"0", 0},
      {"12", 12},
      {" 12", 12},
      {"   12", 12},
      {"007", 7},
      {"+7", 7},
      {"-7", -7},
      {" -7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"+2147483647", 2147483647},
      {"$1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"$0", 0},
      {"-$1F", -31},
      {"+0x10", 16},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$ffffffff", -1},
      {"$00000000FFFFFFFF", -1},
      {" $1F", 31},
  };
  for (const auto& [text, value] : cases) {
    try {
      EXPECT_EQ(StrToInt(text), value) << "text: [" << text << "]";
    } catch (const Error& e) {
      ADD_FAILURE() << "text: [" << text << "] threw " << e.what();
    }
  }
}

// Blanks may lead but not follow or stand inside, and a tab is refused even in front. $-1 fails
// though -$1F is accepted, because the sign comes before the prefix. $123456789 has nine
// significant digits and exceeds 32 bits. The text ending in NUL is refused too, so its full
// length counts.
TEST(StrToInt, Refused) {
  const std::vector<std::string> cases = {
      "12 ",   "",     " ",     "3000000000", "2147483648", "-2147483649", "-",
      "+",     "0x",   "$",     "x",          "-$",         "$123456789",  "1.5",
      "\t12",  "12\t", "1 2",   "- 5",        "+-5",        "--5",         "0x1G",
      "$ 1",   "1e3",  "abc",   "0xx1",       "00x1",       "12\r",        "\x31\x32\0"s,
      "１２",  "$-1",
  };
  for (const auto& text : cases) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "text: [" << text << "] was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kConvert);
      // what() is a C string: compare up to a NUL in the text.
      const std::string expected = "'" + text + "' is not a valid integer value";
      // For 12 plus NUL both sides become '12 without a closing quote. With no NUL, find gives
      // npos and substr keeps the whole message.
      EXPECT_EQ(std::string(e.what()), expected.substr(0, expected.find('\0')));
    }
  }
}

// What follows the last slash, backslash or colon is kept, so a/b\c:d gives d. The result can be
// empty, as for dir/, and .. comes back unchanged.
TEST(ReduceFileName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x.txt", "x.txt"},       {"..\\x.txt", "x.txt"}, {"C:\\temp\\x.txt", "x.txt"},
      {"sub/x.txt", "x.txt"},   {"C:x.txt", "x.txt"},   {"a/b\\c:d", "d"},
      {"dir/", ""},             {"", ""},               {"..", ".."},
      {"/etc/passwd", "passwd"}, {"a\\b/c", "c"},
  };
  for (const auto& [name, reduced] : cases) {
    EXPECT_EQ(ReduceFileName(name), reduced) << "name: [" << name << "]";
  }
}

struct BuildCase {
  std::vector<std::string> fields;  // file name, size, from, to, kind
  std::string line;
};

// A leading quote has to be escaped because the splitter would take it for the start of a quoted
// field. "lead is doubled to ""lead and then wrapped, which gives """lead"; a field of one quote
// becomes four. A size of -1 is written as it stands.
TEST(BuildHeaderLine, Table) {
  const std::vector<BuildCase> cases = {
      {{"xintiaos.txt", "32", "server", "client", "name"}, "xintiaos.txt|32|server|client|name\r\n"},
      {{"gone.txt", "-1", "server", "client", "chat"}, "gone.txt|-1|server|client|chat\r\n"},
      {{"e.txt", "0", "", "", ""}, "e.txt|0|||\r\n"},
      // A quote inside a field that does not begin with one travels as it is.
      {{"q\"x", "5", "a\"", "所有人", "chat"}, "q\"x|5|a\"|所有人|chat\r\n"},
      // A separator, or a leading quote, makes the field quoted, its quotes doubled.
      {{"f", "1", "a|b", "c", "chat"}, "f|1|\"a|b\"|c|chat\r\n"},
      {{"f", "1", "\"lead", "c", "chat"}, "f|1|\"\"\"lead\"|c|chat\r\n"},
      {{"f", "1", "x", "\"a\"|\"b\"", "chat"}, "f|1|x|\"\"\"a\"\"|\"\"b\"\"\"|chat\r\n"},
      {{"a|b.txt", "2", "", "|", "\""}, "\"a|b.txt\"|2||\"|\"|\"\"\"\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = BuildHeaderLine(
        {.fileName = c.fields[0], .from = c.fields[2], .to = c.fields[3], .kind = c.fields[4]},
        std::stoll(c.fields[1]));
    EXPECT_EQ(line, c.line);
    // A receiver cuts it back into the same fields.
    ASSERT_TRUE(line.ends_with("\r\n"));
    // CR LF is cut off first, since the splitter keeps a CR as content. The ASSERT above also
    // keeps size() - 2 from wrapping on a line that is too short.
    EXPECT_EQ(SplitHeaderFields(std::string_view(line).substr(0, line.size() - 2)), c.fields);
  }
  // The heartbeat reply's header: 34 bytes, then CR LF.
  EXPECT_EQ(BuildHeaderLine(
                {.fileName = "xintiaos.txt", .from = "server", .to = "client", .kind = "name"}, 32)
                .size(),
            36u);
}

// The colons of an IPv6 address would run into the one before the port, hence the brackets. An
// empty host gives just :17766. The port may be a number or text, with the same result.
TEST(HostAndPort, AnIpv6AddressStandsInBrackets) {
  struct Case {
    std::string host;
    std::string bracketed;
    std::string withPort;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:17766"},
      {"server.example", "server.example", "server.example:17766"},
      {"::1", "[::1]", "[::1]:17766"},
      {"2001:db8::5", "[2001:db8::5]", "[2001:db8::5]:17766"},
      {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]", "[::ffff:192.0.2.7]:17766"},
      {"", "", ":17766"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(BracketedHost(c.host), c.bracketed);
    EXPECT_EQ(HostAndPort(c.host, uint16_t{17766}), c.withPort);
    EXPECT_EQ(HostAndPort(c.host, "17766"), c.withPort);
  }
}

TEST(ParseFrameHeader, Fields) {
  FrameHeader h = ParseFrameHeader({"a.txt", "3", "x", "y", "file", "extra"});
  EXPECT_EQ(h.fileName, "a.txt");
  EXPECT_EQ(h.byteCount, 3);
  EXPECT_EQ(h.from, "x");
  EXPECT_EQ(h.to, "y");
  EXPECT_EQ(h.kind, "file");

  // A name and a count are enough; from and kind, absent here, read as empty strings instead of
  // raising an error.
  h = ParseFrameHeader({"a.txt", " 12"});
  EXPECT_EQ(h.byteCount, 12);
  EXPECT_EQ(h.from, "");
  EXPECT_EQ(h.kind, "");
}

// The index in the message is the first missing position: 0 for no fields, 1 for a name without a
// count. A throw leaves its try block, so each call has its own, and ADD_FAILURE is reached when
// nothing was thrown.
TEST(ParseFrameHeader, Errors) {
  try {
    ParseFrameHeader({});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kListIndex);
    EXPECT_STREQ(e.what(), "List index out of bounds (0)");
  }
  try {
    ParseFrameHeader({"a.txt"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kListIndex);
    EXPECT_STREQ(e.what(), "List index out of bounds (1)");
  }
  try {
    ParseFrameHeader({"a.txt", "12 ", "x", "y", "file"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kConvert);
    EXPECT_STREQ(e.what(), "'12 ' is not a valid integer value");
  }
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain ascii\0with nul"s));
  EXPECT_TRUE(IsValidUtf8("所有人"));
  EXPECT_TRUE(IsValidUtf8("\xC2\x80"));
  EXPECT_TRUE(IsValidUtf8("\xDF\xBF"));
  EXPECT_TRUE(IsValidUtf8("\xE0\xA0\x80"));
  EXPECT_TRUE(IsValidUtf8("\xED\x9F\xBF"));          // U+D7FF
  EXPECT_TRUE(IsValidUtf8("\xEE\x80\x80"));          // U+E000
  EXPECT_TRUE(IsValidUtf8("\xEF\xBB\xBF"));          // U+FEFF
  EXPECT_TRUE(IsValidUtf8("\xF0\x90\x80\x80"));      // U+10000
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));      // U+10FFFF

  EXPECT_FALSE(IsValidUtf8("\x80"));
  EXPECT_FALSE(IsValidUtf8("\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));             // overlong NUL
  EXPECT_FALSE(IsValidUtf8("\xC1\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xE0\x80\x80"));         // overlong
  // After E0 the second byte must be A0 or higher; this would be U+07FF, which fits in two bytes.
  EXPECT_FALSE(IsValidUtf8("\xE0\x9F\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));         // U+D800
  EXPECT_FALSE(IsValidUtf8("\xED\xBF\xBF"));         // U+DFFF
  EXPECT_FALSE(IsValidUtf8("\xF0\x80\x80\x80"));     // overlong
  EXPECT_FALSE(IsValidUtf8("\xF0\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));     // U+110000
  EXPECT_FALSE(IsValidUtf8("\xF5\x80\x80\x80"));
  EXPECT_FALSE(IsValidUtf8("\xFF"));
  EXPECT_FALSE(IsValidUtf8("\xFE"));
  EXPECT_FALSE(IsValidUtf8("\xC2"));                 // truncated
  EXPECT_FALSE(IsValidUtf8("\xE4\xBD"));
  EXPECT_FALSE(IsValidUtf8("\xF0\x9F\x98"));
  EXPECT_FALSE(IsValidUtf8("a\xE4\xBDz"));
  // The literal is in two parts because \xFEa would be read as one hex escape.
  EXPECT_FALSE(IsValidUtf8("\xFF\xFE" "a\0"s));      // UTF-16 LE
}

TEST(Utf8, LossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(DecodeUtf8Lossy(""), "");
  EXPECT_EQ(DecodeUtf8Lossy("所有人 ok"), "所有人 ok");
  EXPECT_EQ(DecodeUtf8Lossy("a\0b"s), "a\0b"s);
  EXPECT_EQ(DecodeUtf8Lossy("\xFF"), r);
  EXPECT_EQ(DecodeUtf8Lossy("a\xFF" "b"), "a" + r + "b");
  // Each maximal invalid subpart is one U+FFFD.
  EXPECT_EQ(DecodeUtf8Lossy("\xE4\xBD"), r);
  EXPECT_EQ(DecodeUtf8Lossy("\xE4\xBDz"), r + "z");
  EXPECT_EQ(DecodeUtf8Lossy("\xF0\x9F\x98"), r);
  EXPECT_EQ(DecodeUtf8Lossy("\xF0\x9F\x98\xF0\x9F\x98\x80"), r + "\xF0\x9F\x98\x80");
  // Bytes that cannot continue a sequence start over.
  EXPECT_EQ(DecodeUtf8Lossy("\xC0\x80"), r + r);
  // A0 may not follow ED, so ED stands alone, and A0 and 80 are then two stray continuation bytes:
  // three replacements.
  EXPECT_EQ(DecodeUtf8Lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(DecodeUtf8Lossy("\xF4\x90\x80\x80"), r + r + r + r);
  EXPECT_EQ(DecodeUtf8Lossy("\x80\x80"), r + r);
  // Cut as E1 80, E2, F0 91 92, F1 BF and then A: four invalid subparts and one valid byte.
  EXPECT_EQ(DecodeUtf8Lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"), r + r + r + r + "A");
  EXPECT_TRUE(IsValidUtf8(DecodeUtf8Lossy("\xC3\x28\xA0\xA1\xE2\x28\xA1\xF0\x28\x8C\xBC")));
}

// Lengths agree with the lossy decoder's replacements: E4 BD is one subpart of length 2, while ED
// A0 80 gives length 1, because the sequence is refused at its second byte and the other two are
// read on their own.
TEST(Utf8, CodePointAtReadsOneSequenceAsStrictlyAsValidity) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t at;
    char32_t value;
    std::size_t length;
    // Invalid rows give U+FFFD as the value, so the value alone could not tell a failure from a
    // U+FFFD that stands in the text.
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", 0, U'a', 1, true},
      {"nul", "\0"s, 0, 0, 1, true},
      {"two bytes", "\xC3\xA9", 0, 0xE9, 2, true},
      {"three bytes", "所", 0, 0x6240, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"last of all", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"inside a text", "a所b", 1, 0x6240, 3, true},
      {"continuation alone", "\x80", 0, 0xFFFD, 1, false},
      {"overlong slash", "\xE0\x80\xAF", 0, 0xFFFD, 1, false},
      {"overlong NUL", "\xC0\x80", 0, 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0, 0xFFFD, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},
      {"no lead byte", "\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
      // A sequence cut short is one invalid subpart, as long as what came of it.
      {"cut short", "\xE4\xBD", 0, 0xFFFD, 2, false},
      {"cut by another", "\xF0\x9F\x98z", 0, 0xFFFD, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodePoint cp = CodePointAt(c.bytes, c.at);
    EXPECT_EQ(static_cast<uint32_t>(cp.value), static_cast<uint32_t>(c.value));
    EXPECT_EQ(cp.length, c.length);
    EXPECT_EQ(cp.valid, c.valid);
  }
}

}  // namespace
}  // namespace framechat
