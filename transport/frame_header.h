#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The header line of a transfer frame and the small text rules it rests on.
namespace framechat {

using HeaderFields = std::vector<std::string>;

// Field numbers of a header line.
inline constexpr std::size_t kFieldFileName = 0;
inline constexpr std::size_t kFieldByteCount = 1;
inline constexpr std::size_t kFieldFrom = 2;
inline constexpr std::size_t kFieldTo = 3;
inline constexpr std::size_t kFieldKind = 4;

struct FrameHeader {
  std::string fileName;
  int32_t byteCount = 0;
  std::string from;
  std::string to;
  std::string kind;
};

// Decodes bytes as UTF-8, each invalid sequence becoming U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);

// True when bytes are strict UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Cuts a header line at "|". Empty pieces are fields, nothing is trimmed, an empty line has no
// fields. A field that starts with a double quote runs to the next double quote that is not
// doubled ("" inside stands for one "), the quotes are dropped and a "|" inside belongs to the
// field; without a closing quote it takes the rest of the line. Text between a closing quote and
// the next "|" is a field of its own.
HeaderFields SplitHeaderFields(std::string_view line);

// Integer text as the server accepts it for byte counts and account indexes: leading spaces,
// an optional + or -, then decimal digits in the signed 32-bit range, or hexadecimal digits of
// at most 32 bits after "$", "x" or "0x" (x in either case; the 32 bits are taken as a signed
// value). Nothing may follow. Throws ConvertError naming the text otherwise.
int32_t StrToInt(std::string_view text);

// The text after the last backslash, slash or colon; the whole text when there is none.
std::string ReduceFileName(std::string_view fileName);

// The header line the server sends, CR LF included: name|size|from|to|kind. Nothing is quoted
// or escaped.
std::string BuildHeaderLine(std::string_view fileName, int64_t size, std::string_view from,
                            std::string_view to, std::string_view kind);

// The header of fields as a receiver reads it: throws ListIndexError for a missing field 0 or 1
// and ConvertError for a byte count that StrToInt refuses. Missing fields 2 to 4 stay empty.
FrameHeader ParseFrameHeader(const HeaderFields& fields);

}  // namespace framechat
