#include "base/int_text.h"

#include <cstdint>

#include "base/errors.h"

namespace framechat {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  const auto fail = [&]() -> Error { return ConvertError(std::string(text)); };
  std::size_t p = 0;
  const std::size_t n = text.size();
  while (p < n && text[p] == ' ') ++p;
  bool negative = false;
  if (p < n && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= n) throw fail();

  bool hex = false;
  if (text[p] == '$' || text[p] == 'x' || text[p] == 'X') {
    hex = true;
    ++p;
  } else if (text[p] == '0' && p + 1 < n && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
    hex = true;
    p += 2;
  }
  if (p >= n) throw fail();  // at least one digit

  if (hex) {
    uint32_t value = 0;
    for (; p < n; ++p) {
      const int d = HexDigit(text[p]);
      if (d < 0) throw fail();
      if (value > 0x0FFFFFFFu) throw fail();  // more than 32 bits of value
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
  }

  // Decimal: the magnitude may reach 2147483648 only with a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t value = 0;
  for (; p < n; ++p) {
    const char c = text[p];
    if (c < '0' || c > '9') throw fail();
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > limit) throw fail();
  }
  if (negative) return static_cast<int32_t>(-static_cast<int64_t>(value));
  return static_cast<int32_t>(value);
}

}  // namespace framechat
