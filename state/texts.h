#pragma once

// Texts that the connection view and the operator tools both show, and the server's own file
// names beside the exchange files.
namespace framechat::texts {

// The operator tools' control socket in the program folder.
inline constexpr const char* kControlSocketFile = "framechat.sock";

// A connection's row before a login: no account index and no name.
inline constexpr const char* kNotLoggedIn = "未登录";
inline constexpr const char* kNoIndex = "0";

}  // namespace framechat::texts
