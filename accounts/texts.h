#pragma once

// The accounts file's own texts; its name is an exchange file's and stands in transport/texts.h.
namespace framechat::texts {

// An accounts file that could not be read whole is kept aside under its name, this, and a time.
inline constexpr const char* kKeptCopyMark = ".unread-";
// An accounts file with lines that became no account is copied whole under its name, this, and
// a time, before any save replaces it.
inline constexpr const char* kDamagedCopyMark = ".damaged-";

}  // namespace framechat::texts
