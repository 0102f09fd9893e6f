#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framechat {

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);

// True when bytes are strict UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

struct CodePoint {
  char32_t value;      // U+FFFD when the bytes are no well-formed sequence
  std::size_t length;  // of the sequence, or of its maximal invalid subpart (at least 1)
  bool valid;
};

// The code point whose sequence begins at bytes[i] (i < bytes.size()), as strict as
// IsValidUtf8. DecodeUtf8Lossy puts one U+FFFD in place of each invalid subpart.
CodePoint CodePointAt(std::string_view bytes, std::size_t i);

// Terminal columns of UTF-8 text: East Asian wide characters (the names of many of our users)
// take two, combining marks and other zero-width characters none, every other code point one.
// Each byte of an invalid sequence counts as one column, as the U+FFFD shown in its place.
std::size_t DisplayWidth(std::string_view text);

}  // namespace framechat
