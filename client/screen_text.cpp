/*
 * Builds the text a user reads from frames, name lists and errors. ShowIncoming chooses a layout
 * by the frame's type, and the layouts clean each piece with SafeText before adding their own
 * labels, tabs and line ends. That order matters, because SafeText replaces line ends too and
 * would flatten a finished layout. Column widths are measured on the cleaned text in display
 * columns, not bytes.
 */
#include "client/screen_text.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"
#include "client/frame_client.h"
#include "transport/texts.h"

namespace framechat {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kIndent = "    ";

// The code point at text[i]. Each byte that belongs to no well-formed sequence counts as a
// U+FFFD of its own, so a broken sequence shows as wide as it is long.
CodePoint ShownCodePointAt(std::string_view text, std::size_t i) {
  const CodePoint cp = CodePointAt(text, i);
  // Length 1 makes the caller resume at the very next byte, so a good character right after a
  // broken one is kept.
  return cp.valid ? cp : CodePoint{0xFFFD, 1, false};
}

// Covers the C0 controls except tab, DEL and C1, and the bidirectional embeddings, overrides and
// isolates. A line feed counts as unsafe here, so text whose line breaks must survive goes through
// SafeLines.
bool IsUnsafe(char32_t cp) {
  if (cp == '\t') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string PadRight(const std::string& text, std::size_t width) {
  std::size_t have = DisplayWidth(text);
  // Text that is already wide enough is returned whole; this also keeps the unsigned subtraction
  // from wrapping round.
  return have >= width ? text : text + std::string(width - have, ' ');
}

// Lines under a label: the first beside it, the rest indented.
std::string Labelled(const std::string& label, const Lines& lines) {
  std::string out = label;
  if (lines.empty()) return out + "\n";
  out += " " + SafeText(lines[0]) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) out += kIndent + SafeText(lines[i]) + "\n";
  return out;
}

std::string Quoted(const std::string& text) { return "\"" + SafeText(text) + "\""; }

}  // namespace

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = ShownCodePointAt(text, i);
    // The 0xFFFD test catches malformed bytes, which would otherwise be copied out raw. An escape
    // sequence such as ESC "[31m" loses only its ESC and shows the rest as plain characters.
    if (IsUnsafe(cp.value) || cp.value == 0xFFFD) {
      out += kReplacement;
    } else {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

std::string SafeLines(std::string_view text) {
  std::string out;
  // On the last line find gives npos, which min turns into the end of the text, and no line end is
  // added there. For "a\nb\n" the rounds start at 0, 2 and 4, and the last one adds nothing.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += SafeText(text.substr(start, end - start));
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string ShowChat(const std::string& from, const std::string& to, const Lines& message) {
  // The server's word for everyone is no name anyone can be sent to alone.
  const std::string recipient = to == texts::kEveryone ? "everyone" : SafeText(to);
  return Labelled("[" + SafeText(from) + " -> " + recipient + "]",
                  message.empty() ? Lines{""} : message);
}

std::string ShowNameTable(const std::vector<NameEntry>& names) {
  if (names.empty()) return "nobody is online\n";
  const std::string nameHead = "NAME";
  std::size_t width = nameHead.size();
  // Starts from the heading's 4 columns and grows to the widest cleaned name: with "al" and
  // "robert" the width is 6, and "al" gets 4 spaces.
  for (const NameEntry& e : names) width = std::max(width, DisplayWidth(SafeText(e.name)));
  std::string out = "online (" + std::to_string(names.size()) + "):\n";
  out += "  " + PadRight(nameHead, width) + "  ADDRESS\n";
  for (const NameEntry& e : names) {
    out += "  " + PadRight(SafeText(e.name), width) + "  " + SafeText(AddressOf(e)) + "\n";
  }
  return out;
}

// An empty list gives an empty string rather than a sentence, so a script counting lines gets 0.
std::string PlainNameList(const std::vector<NameEntry>& names) {
  std::string out;
  for (const NameEntry& e : names) {
    out += SafeText(e.name) + "\t" + SafeText(e.ip) + "\t" + SafeText(e.port) + "\n";
  }
  return out;
}

std::string ShowIncoming(const Incoming& in) {
  using Type = Incoming::Type;
  switch (in.type) {
    case Type::kChat:
      return ShowChat(in.from, in.to, in.lines);
    case Type::kNameList:
      return ShowNameTable(in.names);
    case Type::kHeartbeatReply:
      return Labelled("[heartbeat reply]", in.lines.empty() ? Lines{""} : in.lines);
    case Type::kNotice:
      return Labelled("[notice from the operator]", in.lines.empty() ? Lines{""} : in.lines);
    case Type::kLoginOk:
      return "logged in\n";
    case Type::kLoginNo:
      return "wrong name or password\n";
    case Type::kRegisterOk:
      return "registered\n";
    case Type::kRegisterNo:
      return "name already taken\n";
    case Type::kUnknown:
      // The kind and file name come from the frame itself; the quotes show where each begins and
      // ends.
      return "[ignored a frame of unknown kind " + Quoted(in.kind) + " (file " +
             Quoted(in.fileName) + ", " + std::to_string(in.byteCount) + " bytes)]\n";
    case Type::kTooLarge:
      return "[skipped a frame of kind " + Quoted(in.kind) + " (file " + Quoted(in.fileName) +
             "): its " + std::to_string(in.byteCount) + " bytes are more than the client takes]\n";
  }
  // Reached only by a type value that matches no case; it shows nothing.
  return "";
}

std::string ShowPong(std::chrono::steady_clock::duration took, const Lines& reply) {
  // Microseconds keep the tenths: 340 us prints as "0.3 ms", where whole milliseconds would give
  // 0.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f ms", static_cast<double>(us.count()) / 1000.0);
  // The last line is the server's own; the lines before it are the heartbeat's, sent back.
  const std::string says = reply.size() > 1 ? SafeText(reply.back()) : "";
  // A reply of one line holds just the echoed heartbeat, so the server's part is left out.
  return std::string("pong in ") + ms + (says.empty() ? "" : "; the server says: " + says);
}

std::string ShowConnectionError(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kConnectionClosed:
      // Two situations share this error kind, so the message tells them apart. Comparing with the
      // text ClosedBeforeFirstFrame itself produces keeps the two in step if its wording changes;
      // the string_view makes it compare characters, not pointers.
      if (std::string_view(error.what()) == ClosedBeforeFirstFrame().what()) {
        return "the server closed the connection before sending anything (is it a TLS port? "
               "then add --tls)";
      }
      return "the server closed the connection";
    case ErrorKind::kMaxLineLength:
    case ErrorKind::kConvert:
    case ErrorKind::kListIndex:
      return "the other side does not speak framechat: it sent something that is no frame (" +
             SafeText(error.what()) + "); connection closed";
    default:
      // A message of several lines keeps its breaks here, while the detail in the case above is
      // held to one line by SafeText.
      return SafeLines(error.what());
  }
}

}  // namespace framechat
