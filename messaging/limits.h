#pragma once

#include <chrono>
#include <cstdint>

// The limits of presence, the notice and uploads, each with the reason for its value.
namespace framechat::limits {

// A name list push that follows another within this long waits until it has passed, and then
// carries every login and leaving since: under a burst of logins each client gets a few lists
// instead of one per login, and the last one it gets is the final one.
inline constexpr std::chrono::milliseconds kNameListCoalesce{20};
// The operator's notice goes out every ten minutes.
inline constexpr std::chrono::milliseconds kNoticeInterval{600000};

// Free disk space that uploads must leave: the accounts file is saved by writing a whole new
// copy beside the old one, so twice its size must stay free for that save, and at least this
// much for the request and reply files of the frames in progress.
inline constexpr uint64_t kDiskReserveFloor = 64ull * 1024 * 1024;

}  // namespace framechat::limits
