// A frame that was begun must keep moving; a connection between frames may stay silent.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::TestServer;

struct StallCase {
  const char* name;
  std::string sent;  // what the client sends before it stops
};

class StalledFrame : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledFrame, EndsItsConnectionAfterTheStallTimeWhileAnIdleOneStaysOpen) {
  TestServer::Options options;
  options.frameStall = testsupport::Scaled(300ms);
  TestServer server(options);
  FrameClient idle = server.Connect();
  FrameClient stalled = server.Connect();
  stalled.SendRaw(GetParam().sent);
  EXPECT_TRUE(stalled.WaitClosed(testsupport::Scaled(5s)));
  // Four stall times of silence between frames cost nothing.
  std::this_thread::sleep_for(testsupport::Scaled(1200ms));
  Barrier(idle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledFrame,
    ::testing::Values(StallCase{"HalfAHeader", "xintiao.txt|5|c|ser"},
                      StallCase{"AHeaderAndPartOfItsBody", "up.bin|100|c|server|file\r\nabc"},
                      StallCase{"AFullFrameThenHalfTheNext",
                                "a.bin|1|c|server|file\r\nxb.bin|2|c|"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace framechat
