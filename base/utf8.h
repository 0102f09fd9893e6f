#pragma once

#include <string>
#include <string_view>

namespace framechat {

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);

// True when bytes are strict UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace framechat
