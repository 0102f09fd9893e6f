#pragma once

#include <cstdint>
#include <string_view>

namespace framechat {

// Integer text as the server accepts it for byte counts and account indexes: leading spaces,
// an optional + or -, then decimal digits in the signed 32-bit range, or hexadecimal digits of
// at most 32 bits after "$", "x" or "0x" (x in either case; the 32 bits are taken as a signed
// value). Nothing may follow. Throws ConvertError naming the text otherwise.
int32_t StrToInt(std::string_view text);

}  // namespace framechat
