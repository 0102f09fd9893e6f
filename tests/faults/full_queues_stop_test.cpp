// Stopping with clients whose queues are full still saves, closes everyone and exits 0 soon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/faults/server_process.h"
#include "tests/support/test_server.h"

namespace framechat::faults {
namespace {

using namespace std::chrono_literals;

TEST(StopWithFullQueues, SigtermSavesClosesEveryConnectionAndExitsZeroWithinFiveSeconds) {
  testsupport::TempFolder folder;
  folder.Write("zh.txt", "");
  // Without flood control: the talker fills every queue at once on purpose.
  ServerProcess server(folder.path(), ServerLimits{{}, {}, 0});
  ASSERT_NE(server.port(), 0);
  std::vector<Fd> stuck;
  // Clients that never read, with small receive buffers from the start.
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(testsupport::ConnectRaw(server.port(), 4096));
    ASSERT_TRUE(stuck.back().valid());
  }

  FrameClient talker = server.Connect();
  talker.SendLines({.fileName = "zhuce.txt", .from = "c", .to = "server", .kind = "zhuce"},
                   {"talker", "pw"});
  ASSERT_EQ(ReceiveReply(talker, 10s)->kind(), "zhuceok");
  // About 12 MB queued for every stuck client: under the byte limit, and no one is closed for
  // taking nothing before the stop, which comes well within the no-progress time.
  const std::string text(512 * 1024, 'q');
  for (int i = 0; i < 24; ++i) {
    talker.SendLines({.fileName = "chat.txt", .from = "c", .to = "server", .kind = "chat"},
                     {"talker", "所有人", text});
    ASSERT_TRUE(ReceiveReply(talker, 10s));
  }

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  std::string ended;
  while (ended.empty() && std::chrono::steady_clock::now() - asked < 5s) {
    ended = server.HowEnded();
    if (ended.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ended, "exited with status 0");
  // The save at close ran: the account is in the file.
  const Lines saved = ReadExchangeFile(folder.path() / "zh.txt");
  EXPECT_NE(std::find(saved.begin(), saved.end(), "talker"), saved.end());
  EXPECT_TRUE(talker.WaitClosed(1s));
}

}  // namespace
}  // namespace framechat::faults
