/*
 * Starts the harness server as a child process, once with usable arguments and once with an
 * unknown option, and checks the port and exit status of each.
 */
#include "harness/server_child.h"

#include <gtest/gtest.h>

#include "harness/loopback.h"
#include "harness/temp_folder.h"

namespace framechat::harness {
namespace {

using namespace std::chrono_literals;

TEST(HarnessServer, ReportsItsPortOnceStartedAndNoneWhenItCannotStart) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  ServerChild started = StartHarnessServer(
      {.argv = {"--port", "0", "--folder", folder.path().string()}, .output = folder / "log"},
      30s);
  ASSERT_NE(started.port, 0) << folder.Read("log");
  EXPECT_TRUE(started.process.running());
  EXPECT_TRUE(WaitForListening(started.port, 1s));
  // Status 0 means the server exited by itself; death by SIGTERM would give 128 + 15 = 143.
  EXPECT_EQ(started.process.Stop(30s).status, 0);

  // A refusal is its usage error, not a kill at the guard.
  ServerChild refused = StartHarnessServer({.argv = {"--no-such-option"}}, 30s);
  EXPECT_EQ(refused.port, 0);
  EXPECT_EQ(refused.process.Ended(), 2);
}

}  // namespace
}  // namespace framechat::harness
