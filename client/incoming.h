#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/frame_client.h"
#include "transport/exchange_file.h"

// What one frame from the server means to a client, read from its kind and file name. The
// server's own texts decide: a heartbeat reply shares the kind "name" with the name list and
// is told apart by its file "xintiaos.txt".
namespace framechat {

// One line of the online name list, "name|ip|port".
struct NameEntry {
  std::string name;
  std::string ip;
  std::string port;
};

// "ip:port" of a name list line, the ip in brackets when it is an IPv6 address; the ip alone
// when the line has no port.
std::string AddressOf(const NameEntry& entry);

struct Incoming {
  enum class Type {
    kChat,            // a copy of a chat: from, to, message
    kNameList,        // who is online: names
    kHeartbeatReply,  // lines: the heartbeat's own lines, then the confirmation
    kNotice,          // the operator's notice: lines
    kLoginOk,         // account: the name that logged in
    kLoginNo,
    kRegisterOk,  // account: the name registered
    kRegisterNo,
    kUnknown,   // a kind no client request leads to
    kTooLarge,  // a body past the client's limit, dropped unread
  };

  Type type = Type::kUnknown;
  std::string from;  // chat: the sender
  std::string to;    // chat: the recipient, "所有人" for everyone
  Lines lines;       // chat: the message lines; heartbeat reply and notice: all lines
  std::string account;
  std::vector<NameEntry> names;

  // The frame as it came, for kUnknown and kTooLarge.
  std::string kind;
  std::string fileName;
  int64_t byteCount = 0;
};

// Reads a frame received from the server. Never throws: a body that is not UTF-8 is read with
// U+FFFD for each bad sequence. The password that login and registration replies carry back
// (their line 1) is not kept.
Incoming ReadIncoming(const Frame& frame);

// The lines of a name list file: the last two "|" separate ip and port, so a name may hold "|".
std::vector<NameEntry> ReadNameList(const Lines& lines);

}  // namespace framechat
