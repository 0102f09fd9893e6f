#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_name.h"
#include "base/int_text.h"
#include "base/utf8.h"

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

// Cuts a header line at "|". Empty pieces are fields, nothing is trimmed, an empty line has no
// fields. A field that starts with a double quote runs to the next double quote that is not
// doubled ("" inside stands for one "), the quotes are dropped and a "|" inside belongs to the
// field; without a closing quote it takes the rest of the line. Text between a closing quote and
// the next "|" is a field of its own.
HeaderFields SplitHeaderFields(std::string_view line);

// The text fields of a header line that a sender chooses. Four strings in a row are easy to
// swap unnoticed, so every sender names them:
//   EncodeFrame({.fileName = "namelist.txt", .from = "server", .to = "client", .kind = "name"},
//               body);
// The views must outlive the call they are passed to.
struct FrameFields {
  std::string_view fileName;
  std::string_view from;
  std::string_view to;
  std::string_view kind;
};

// The header line the server sends, CR LF included: name|size|from|to|kind. A field that
// holds "|" or begins with a double quote is quoted (surrounding double quotes, inner ones
// doubled), so that SplitHeaderFields cuts the line into the same fields.
std::string BuildHeaderLine(const FrameFields& fields, int64_t size);

// A whole frame as it goes on the wire: the header line for content's size, then content.
// The one frame encoder of the server, the client and the benchmarks; it checks no limit.
std::string BuildFrame(const FrameFields& fields, std::string_view content);

// The header of fields as a receiver reads it: throws ListIndexError for a missing field 0 or 1
// and ConvertError for a byte count that StrToInt refuses. Missing fields 2 to 4 stay empty.
FrameHeader ParseFrameHeader(const HeaderFields& fields);

}  // namespace framechat
