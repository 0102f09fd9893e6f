#include "transport/frame_header.h"


#include "transport/errors.h"

namespace framechat {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The sequence at bytes[i]: when it is a well-formed UTF-8 sequence, its length and valid=true;
// otherwise the length of its maximal invalid subpart (at least 1) and valid=false.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence SequenceAt(std::string_view bytes, std::size_t i) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;  // no overlongs
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;  // no overlongs
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};  // 80..C1 and F5..FF never start a sequence
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= bytes.size()) return {j - i, false};
    const auto c = static_cast<unsigned char>(bytes[j]);
    const unsigned char low = k == 0 ? lo : 0x80;
    const unsigned char high = k == 0 ? hi : 0xBF;
    if (c < low || c > high) return {j - i, false};
  }
  return {j - i, true};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = SequenceAt(bytes, i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append(kReplacement);
    }
    i += seq.length;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = SequenceAt(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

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

std::string ReduceFileName(std::string_view fileName) {
  const std::size_t last = fileName.find_last_of("\\/:");
  if (last == std::string_view::npos) return std::string(fileName);
  return std::string(fileName.substr(last + 1));
}

std::string BuildHeaderLine(std::string_view fileName, int64_t size, std::string_view from,
                            std::string_view to, std::string_view kind) {
  std::string line;
  const std::string sizeText = std::to_string(size);
  line.reserve(fileName.size() + sizeText.size() + from.size() + to.size() + kind.size() + 6);
  line.append(fileName);
  line.push_back('|');
  line.append(sizeText);
  line.push_back('|');
  line.append(from);
  line.push_back('|');
  line.append(to);
  line.push_back('|');
  line.append(kind);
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
