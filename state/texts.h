#pragma once

// Texts that the connection view and the operator tools both show.
namespace framechat::texts {

// A connection's row before a login: no account index and no name.
inline constexpr const char* kNotLoggedIn = "未登录";
inline constexpr const char* kNoIndex = "0";

}  // namespace framechat::texts
