#pragma once

#include <chrono>

// The limits of presence and the notice, each with the reason for its value.
namespace framechat::limits {

// A name list push that follows another within this long waits until it has passed, and then
// carries every login and leaving since: under a burst of logins each client gets a few lists
// instead of one per login, and the last one it gets is the final one.
inline constexpr std::chrono::milliseconds kNameListCoalesce{20};
// The operator's notice goes out every ten minutes.
inline constexpr std::chrono::milliseconds kNoticeInterval{600000};

}  // namespace framechat::limits
