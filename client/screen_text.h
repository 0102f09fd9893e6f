#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/incoming.h"

// The words and layout in which the terminal client shows what the server sends. Every text
// that came from the server passes SafeText first, so that no byte from the wire can move the
// cursor, change colours or reorder what the user reads.
namespace framechat {

// Replaces control characters (C0 but tab, DEL, C1) and bidirectional overrides with U+FFFD.
// Expects UTF-8.
std::string SafeText(std::string_view text);

// SafeText line by line: the line ends stay.
std::string SafeLines(std::string_view text);

// "[sender -> recipient] first line", further lines indented below it; the recipient
// "所有人" reads "everyone".
std::string ShowChat(const std::string& from, const std::string& to, const Lines& message);

// A small table of who is online, or "nobody is online".
std::string ShowNameTable(const std::vector<NameEntry>& names);

// One line per online user for scripts: name, ip and port separated by tabs.
std::string PlainNameList(const std::vector<NameEntry>& names);

// What the user reads for a frame, one or more lines, each ending in "\n".
std::string ShowIncoming(const Incoming& in);

// A heartbeat's answer: "pong in 0.3 ms; the server says: <its text>".
std::string ShowPong(std::chrono::steady_clock::duration took, const Lines& reply);

// Why a connection failed or ended, in words, without a line end.
std::string ShowConnectionError(const Error& error);

}  // namespace framechat
