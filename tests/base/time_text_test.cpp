#include "base/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace framechat {
namespace {

using namespace std::chrono;

// 2025-03-01 09:12:44.999 UTC: the milliseconds must not round the second up.
const system_clock::time_point kWhen = system_clock::time_point{seconds{1740820364}} + 999ms;

TEST(TimeText, FormatsTheSecondInUtcWhateverTheLocalZone) {
  ::setenv("TZ", "CST-8", 1);  // eight hours ahead of UTC, written out: no zone files needed
  ::tzset();
  struct Case {
    const char* format;
    const char* text;
  };
  for (const Case& c : {Case{"%Y-%m-%dT%H:%M:%SZ", "2025-03-01T09:12:44Z"},
                        Case{"%Y%m%d-%H%M%SZ", "20250301-091244Z"}, Case{"", ""}}) {
    EXPECT_EQ(TimeText(kWhen, c.format), c.text) << c.format;
  }
  // The local form follows the zone.
  EXPECT_EQ(TimeText(kWhen, "%Y%m%d-%H%M%S", TimeZone::kLocal), "20250301-171244");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace framechat
