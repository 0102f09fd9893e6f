/*
 * Compares DisplayWidth with the terminal columns expected for each string in a table: a wide
 * character takes two, a combining or zero-width one none, and a malformed sequence one per byte.
 * The bytes E6 89 between a and b thus give 1+1+1+1 = 4.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace framechat {
namespace {

// The client's screen, framechatctl's tables and the benchmark's tables all align by it.
TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"ascii", "abc", 3},
      {"CJK", "所有人", 6},
      {"fullwidth forms", "ｆｕｌｌ", 8},
      {"a combining accent takes none", "e\xCC\x81", 1},
      {"a zero-width space takes none",
       "a\xE2\x80\x8B"
       "b",
       2},
      {"emoji", "\xF0\x9F\x98\x80", 2},
      {"each byte of a broken sequence shows as one U+FFFD",
       "a\xE6\x89"
       "b",
       4},
      {"a stray continuation byte", "\x80", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text), c.columns);
  }
}

}  // namespace
}  // namespace framechat
