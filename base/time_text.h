#pragma once

#include <chrono>
#include <string>

namespace framechat {

enum class TimeZone { kUtc, kLocal };

// when as strftime's format gives it, to the second, in UTC or the machine's local time.
std::string TimeText(std::chrono::system_clock::time_point when, const char* format,
                     TimeZone zone = TimeZone::kUtc);

}  // namespace framechat
