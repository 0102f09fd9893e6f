#include "transport/frame_header.h"

#include "base/errors.h"
#include "base/int_text.h"

namespace framechat {



HeaderFields SplitHeaderFields(std::string_view line) {
  HeaderFields fields;
  std::size_t p = 0;
  const std::size_t n = line.size();
  while (p < n) {
    std::string field;
    if (line[p] == '"') {
      ++p;
      while (p < n) {
        if (line[p] == '"') {
          if (p + 1 < n && line[p + 1] == '"') {
            field.push_back('"');
            p += 2;
            continue;
          }
          ++p;  // the closing quote
          break;
        }
        field.push_back(line[p]);
        ++p;
      }
      // Without a closing quote the field has taken the rest of the line.
    } else {
      const std::size_t end = line.find('|', p);
      const std::size_t stop = end == std::string_view::npos ? n : end;
      field.assign(line.substr(p, stop - p));
      p = stop;
    }
    fields.push_back(std::move(field));
    if (p < n && line[p] == '|') {
      ++p;
      if (p == n) fields.emplace_back();  // a trailing "|" ends with an empty field
    }
    // Otherwise p is at the end, or just after a closing quote: the text from there to the
    // next "|" becomes a field of its own on the next round.
  }
  return fields;
}



namespace {

// A field as a receiver will cut it back out: quoted when it holds the separator or begins
// with the quote character.
void AppendField(std::string& line, std::string_view field) {
  if (field.find('|') == std::string_view::npos && (field.empty() || field.front() != '"')) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (char c : field) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

}  // namespace

std::string BuildHeaderLine(std::string_view fileName, int64_t size, std::string_view from,
                            std::string_view to, std::string_view kind) {
  std::string line;
  const std::string sizeText = std::to_string(size);
  line.reserve(fileName.size() + sizeText.size() + from.size() + to.size() + kind.size() + 6);
  AppendField(line, fileName);
  line.push_back('|');
  line.append(sizeText);
  line.push_back('|');
  AppendField(line, from);
  line.push_back('|');
  AppendField(line, to);
  line.push_back('|');
  AppendField(line, kind);
  line.append("\r\n");
  return line;
}

FrameHeader ParseFrameHeader(const HeaderFields& fields) {
  FrameHeader header;
  if (fields.size() <= kFieldFileName) throw ListIndexError(static_cast<long>(kFieldFileName));
  header.fileName = fields[kFieldFileName];
  if (fields.size() <= kFieldByteCount) throw ListIndexError(static_cast<long>(kFieldByteCount));
  header.byteCount = StrToInt(fields[kFieldByteCount]);
  if (fields.size() > kFieldFrom) header.from = fields[kFieldFrom];
  if (fields.size() > kFieldTo) header.to = fields[kFieldTo];
  if (fields.size() > kFieldKind) header.kind = fields[kFieldKind];
  return header;
}

}  // namespace framechat
