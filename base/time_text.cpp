#include "base/time_text.h"

#include <ctime>

namespace framechat {

std::string TimeText(std::chrono::system_clock::time_point when, const char* format,
                     TimeZone zone) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  if (zone == TimeZone::kUtc) {
    ::gmtime_r(&t, &parts);
  } else {
    ::localtime_r(&t, &parts);
  }
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

}  // namespace framechat
