#pragma once

// The connection view's own words; those it shares with the operator tools stand in
// state/texts.h.
namespace framechat::texts {

// Shown for every account's password, whatever it is.
inline constexpr const char* PasswordMask = "******";
inline constexpr const char* kPasswordMask = PasswordMask;
inline constexpr const char* kRowString = "cmd";

}  // namespace framechat::texts
