#pragma once

#include <string>
#include <string_view>

namespace framechat {

// What a reload renews while the server goes on serving: the log file is opened again under
// its name (after logrotate moved it). by names who asked ("SIGHUP", "framechatctl"), for the
// log. Returns what was done, in words for the operator; throws when the log cannot be
// opened again (it then goes on in the old file). Any thread.
std::string ReloadServer(std::string_view by);

}  // namespace framechat
