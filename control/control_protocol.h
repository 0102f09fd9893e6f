#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What framechatctl and the server say over the control socket. One request per connection:
//
//   request:  FORMAT TAB COMMAND [TAB ARGUMENT]... LF      (FORMAT is "text" or "json")
//   reply:    STATUS LF BODY...                           (then the server closes)
//
// Fields are escaped so that a tab or a line end inside one cannot split it: "\\" "\t" "\n"
// "\r". STATUS is "ok", "refused" (the server said no; nothing changed) or "failed" (the server
// could not do it; nothing changed). BODY is the table text or JSON the client prints as is.
namespace framechat::control {

// Enough for any command with a long notice text; a longer request ends its connection.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;

enum class Status { kOk, kRefused, kFailed };
const char* StatusWord(Status status);
std::optional<Status> StatusFromWord(std::string_view word);

struct Request {
  bool json = false;
  std::string command;
  std::vector<std::string> arguments;
};

// The line to send, LF included.
std::string EncodeRequest(const Request& request);
// line without its LF; nothing when it is no request (an empty or unknown format).
std::optional<Request> DecodeRequest(std::string_view line);

// A value in a reply: text, or a number that JSON writes without quotes.
struct Value {
  std::string text;
  bool number = false;
};
Value Text(std::string text);
Value Number(unsigned long long n);

struct Table {
  std::string name;  // its JSON key
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct Reply {
  Status status = Status::kOk;
  std::string message;                               // one line for the operator; may be empty
  std::vector<std::pair<std::string, Value>> fields;  // "key: value" lines, JSON members
  std::vector<Table> tables;
};

// The reply as sent: status line, then the body in the request's format.
std::string EncodeReply(const Reply& reply, bool json);
// The body for a person: the message, then the fields as aligned "key: value" lines, then
// each table with a header line and columns padded to their widest cell.
std::string RenderText(const Reply& reply);
// The body for a script: one JSON object with "status", "message", the fields and one array
// of objects per table.
std::string RenderJson(const Reply& reply);

// A JSON string literal of text (UTF-8 passed through, controls escaped).
std::string JsonString(std::string_view text);

}  // namespace framechat::control
