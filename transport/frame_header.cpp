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

void AppendHeaderLine(std::string& line, const FrameFields& fields, int64_t size) {
  AppendField(line, fields.fileName);
  line.push_back('|');
  line.append(std::to_string(size));
  line.push_back('|');
  AppendField(line, fields.from);
  line.push_back('|');
  AppendField(line, fields.to);
  line.push_back('|');
  AppendField(line, fields.kind);
  line.append("\r\n");
}

// Room for the header line of fields before any quoting: the size text, four bars, CR LF.
std::size_t HeaderRoom(const FrameFields& fields) {
  return fields.fileName.size() + fields.from.size() + fields.to.size() + fields.kind.size() + 26;
}

}  // namespace

std::string BuildHeaderLine(const FrameFields& fields, int64_t size) {
  std::string line;
  line.reserve(HeaderRoom(fields));
  AppendHeaderLine(line, fields, size);
  return line;
}

std::string BuildFrame(const FrameFields& fields, std::string_view content) {
  std::string frame;
  frame.reserve(HeaderRoom(fields) + content.size());
  AppendHeaderLine(frame, fields, static_cast<int64_t>(content.size()));
  frame.append(content);
  return frame;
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
