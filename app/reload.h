#pragma once

#include <string>
#include <string_view>

namespace framechat {

class ServerState;

// What a reload renews while the server goes on serving: the log file is opened again under
// its name (after logrotate moved it) and, with a TLS listener, the certificate and key are
// read again from their files for the connections that come next (sessions under way keep
// theirs). by names who asked ("SIGHUP", "framechatctl"), for the log. Returns what was done,
// in words for the operator; throws, saying what failed, when the log cannot be opened again
// (it then goes on in the old file) or the new certificate cannot serve (the old one stays,
// and the log has one line that says why). Any thread.
std::string ReloadServer(std::string_view by, ServerState& state);

}  // namespace framechat
