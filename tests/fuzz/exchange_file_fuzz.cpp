// The exchange-file decoder fed arbitrary bytes. Properties, beyond not crashing:
// - decoding either throws Error(kEncoding) or gives lines, and it gives lines exactly when the
//   bytes after one optional byte order mark are UTF-8 by an independent validator, which
//   IsValidUtf8 must agree with too;
// - the lines hold no CR or LF, their bytes are the file's bytes without the line ends, and
//   there is one line per line end (CR LF counting once) plus a last line without one;
// - lines written by the encoder decode back to the same lines; lines that are not UTF-8 come
//   back as their lossy decoding, which is always valid and leaves valid text unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "tests/fuzz/fuzz_check.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Strict UTF-8 the way the standard defines it: decode each sequence to its code point, then
// refuse overlong forms, surrogates and anything past U+10FFFF.
bool ReferenceValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    uint32_t cp;
    uint32_t minimum;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, cp = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, cp = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, cp = b & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void CheckLinesMatchBytes(std::string_view text, const Lines& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(IsValidUtf8(line));
    joined += line;
  }
  std::string withoutEnds;
  std::size_t ends = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      ++ends;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      withoutEnds.push_back(text[i]);
    }
  }
  const bool trailing = !text.empty() && text.back() != '\n' && text.back() != '\r';
  FUZZ_CHECK(joined == withoutEnds);
  FUZZ_CHECK(lines.size() == ends + (trailing ? 1 : 0));
}

// Lines cut from the data at LF with every CR dropped: lines as a caller may hand them to the
// encoder, valid UTF-8 or not.
Lines LinesOfData(std::string_view data) {
  Lines lines;
  std::string line;
  for (char c : data) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace
}  // namespace framechat

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace framechat;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view text = bytes.starts_with(kBom) ? bytes.substr(kBom.size()) : bytes;
  const bool valid = ReferenceValidUtf8(text);
  FUZZ_CHECK(IsValidUtf8(bytes) == ReferenceValidUtf8(bytes));
  FUZZ_CHECK(IsValidUtf8(text) == valid);

  const std::string lossy = DecodeUtf8Lossy(bytes);
  FUZZ_CHECK(ReferenceValidUtf8(lossy));
  if (ReferenceValidUtf8(bytes)) FUZZ_CHECK(lossy == bytes);

  try {
    const Lines lines = DecodeExchangeFile(bytes);
    FUZZ_CHECK(valid);
    CheckLinesMatchBytes(text, lines);
    const std::string encoded = EncodeExchangeFile(lines);
    FUZZ_CHECK(encoded.starts_with(kBom));
    FUZZ_CHECK(DecodeExchangeFile(encoded) == lines);
  } catch (const Error& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::kEncoding);
    FUZZ_CHECK(!valid);
  }

  const Lines given = LinesOfData(bytes);
  Lines expected;
  for (const std::string& line : given) expected.push_back(DecodeUtf8Lossy(line));
  FUZZ_CHECK(DecodeExchangeFile(EncodeExchangeFile(given)) == expected);
  return 0;
}
