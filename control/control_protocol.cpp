/*
 * Turns requests and replies into the bytes of the control socket and back. A request is escaped
 * field by field into one line and taken apart by the reverse steps, so Escape and SplitFields
 * must change together. A reply is a status word on its own line, then a body built as aligned
 * text or as JSON from the same Reply. No state is kept between calls.
 */
#include "control/control_protocol.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace framechat::control {

namespace {

// The result holds no raw tab, LF or CR, so those bytes can only be separators or the line end.
// The backslash is doubled too, or a typed backslash followed by t would come back as a tab.
std::string Escape(std::string_view field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitFields(std::string_view line) {
  // One field from the start, so an empty line gives one empty field and back() is valid
  // throughout.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      // Consumes the character after the backslash as well, so the second half of a doubled
      // backslash cannot begin another escape. An unlisted letter stands for itself, and a lone
      // backslash ending the line is kept.
      const char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

void Pad(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // The min keeps the unsigned subtraction from wrapping round when the text is wider than the
  // column.
  out.append(width - std::min(width, DisplayWidth(text)), ' ');
}

// A cell as a terminal shows it safely: control characters as \xNN, as the log writes them.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonValue(const Value& v) { return v.number ? v.text : JsonString(v.text); }

}  // namespace

const char* StatusWord(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kRefused:
      return "refused";
    case Status::kFailed:
      return "failed";
  }
  return "failed";
}

std::optional<Status> StatusFromWord(std::string_view word) {
  // Compares with StatusWord itself, so both directions share one spelling; a new Status must be
  // added to this list too.
  for (Status s : {Status::kOk, Status::kRefused, Status::kFailed}) {
    if (word == StatusWord(s)) return s;
  }
  return std::nullopt;
}

std::string EncodeRequest(const Request& request) {
  std::string line = request.json ? "json" : "text";
  line += '\t' + Escape(request.command);
  for (const auto& a : request.arguments) line += '\t' + Escape(a);
  return line + '\n';
}

std::optional<Request> DecodeRequest(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields = SplitFields(line);
  // The size check also makes begin() + 2 below valid; with exactly two fields there are no
  // arguments.
  if (fields.size() < 2 || (fields[0] != "text" && fields[0] != "json")) return std::nullopt;
  Request r;
  r.json = fields[0] == "json";
  r.command = fields[1];
  r.arguments.assign(fields.begin() + 2, fields.end());
  return r;
}

Value Text(std::string text) { return {std::move(text), false}; }
Value Number(unsigned long long n) { return {std::to_string(n), true}; }

std::string EncodeReply(const Reply& reply, bool json) {
  return std::string(StatusWord(reply.status)) + "\n" +
         (json ? RenderJson(reply) : RenderText(reply));
}

std::string RenderText(const Reply& reply) {
  std::string out;
  if (!reply.message.empty()) out += Printable(reply.message) + "\n";
  std::size_t keyWidth = 0;
  // The 1 is for the colon: with keys 6 and 7 columns wide keyWidth is 8, and the shorter key gets
  // one space of padding.
  for (const auto& [key, value] : reply.fields)
    keyWidth = std::max(keyWidth, DisplayWidth(key) + 1);
  for (const auto& [key, value] : reply.fields) {
    Pad(out, key + ":", keyWidth);
    out += " " + Printable(value.text) + "\n";
  }
  for (const Table& table : reply.tables) {
    if (!out.empty()) out += "\n";
    std::vector<std::size_t> widths;
    for (const auto& c : table.columns) widths.push_back(DisplayWidth(c));
    for (const auto& row : table.rows) {
      for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        // Measured as printed, since one control character grows to four, such as \x1b.
        widths[i] = std::max(widths[i], DisplayWidth(Printable(row[i].text)));
      }
    }
    auto line = [&](const std::vector<std::string>& cells) {
      std::string text;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // The last cell gets no padding, and the loop below strips what is left before an empty
        // one, so no line ends in spaces.
        if (i + 1 == cells.size()) {
          text += cells[i];
        } else {
          Pad(text, cells[i], widths[i]);
          text += "  ";
        }
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text + "\n";
    };
    line(table.columns);
    for (const auto& row : table.rows) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(Printable(v.text));
      line(cells);
    }
  }
  return out;
}

std::string RenderJson(const Reply& reply) {
  // Status and message come first, so every later member can begin with a comma.
  std::string out = "{\"status\":" + JsonString(StatusWord(reply.status)) +
                    ",\"message\":" + JsonString(reply.message);
  for (const auto& [key, value] : reply.fields) {
    out += "," + JsonString(key) + ":" + JsonValue(value);
  }
  for (const Table& table : reply.tables) {
    out += "," + JsonString(table.name) + ":[";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      if (r) out += ",";
      out += "{";
      for (std::size_t i = 0; i < table.columns.size() && i < table.rows[r].size(); ++i) {
        if (i) out += ",";
        out += JsonString(table.columns[i]) + ":" + JsonValue(table.rows[r][i]);
      }
      out += "}";
    }
    out += "]";
  }
  return out + "}\n";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace framechat::control
