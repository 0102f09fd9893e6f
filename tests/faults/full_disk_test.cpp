// A full disk, simulated by a file-size limit on the server. The server ignores SIGXFSZ by
// itself (the test leaves the signal's default action, the end of the process), so every write
// past the limit fails with EFBIG, as it would with ENOSPC.
#include <gtest/gtest.h>

#include <string>

#include "tests/faults/server_process.h"
#include "tests/support/temp_folder.h"
#include "transport/errors.h"
#include "transport/exchange_file.h"
#include "transport/limits.h"

namespace framechat::faults {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kFileSizeLimit = 8192;

// Legacy accounts filling "zh.txt" to just under the limit, so that the file of one more
// account does not fit.
std::string AccountsJustUnderTheLimit() {
  Lines lines;
  for (int i = 1;; ++i) {
    Lines more = lines;
    const std::string n = std::to_string(i);
    more.insert(more.end(), {n, "user" + n, "pw", "127.0.0.1", "40000"});
    if (EncodeExchangeFile(more).size() > kFileSizeLimit - 40) break;
    lines = std::move(more);
  }
  return EncodeExchangeFile(lines);
}

// True when the server ends the connection without sending a frame first.
bool EndsWithoutReply(FrameClient& client) {
  try {
    auto frame = ReceiveReply(client, 10s);
    if (frame) ADD_FAILURE() << "a reply arrived: " << frame->kind();
    return false;
  } catch (const Error&) {
    return true;
  }
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("zh.txt", AccountsJustUnderTheLimit());
    server_ = std::make_unique<ServerProcess>(folder_.path(), ServerLimits{kFileSizeLimit, {}});
    ASSERT_TRUE(server_->running());
    watcher_ = server_->Connect();
    // Frames that fit are stored and answered as usual.
    ASSERT_TRUE(HeartbeatAnswered(watcher_, "before"));
  }

  void TearDown() override {
    // Failures on connection threads are not reported; a sanitizer's report would be.
    if (server_) {
      EXPECT_EQ(server_->HowEnded(), "");
      EXPECT_EQ(server_->Log(), "");
    }
  }

  testsupport::TempFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  FrameClient watcher_;
};

TEST_F(FullDisk, AnUploadThatCannotBeStoredWhollyIsNotDispatchedAndTheOldFileStays) {
  const struct {
    const char* name;
    std::size_t bytes;
  } cases[] = {
      {"a body kept in memory until it is stored", kFileSizeLimit + 1000},
      {"a body spooled to disk while it arrives", limits::kSpoolMemoryThreshold * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = folder_.Read("xintiao.txt");
    ASSERT_EQ(old, EncodeExchangeFile({"before"}));
    FrameClient uploader = server_->Connect();
    bool ended = false;
    try {
      uploader.SendLines("xintiao.txt", {std::string(c.bytes, 'x')}, "c", "server", "xintiao");
    } catch (const Error&) {
      ended = true;  // the server gave up on the body before all of it was sent
    }
    if (!ended) ended = EndsWithoutReply(uploader);
    EXPECT_TRUE(ended);
    EXPECT_EQ(folder_.Read("xintiao.txt"), old);
    EXPECT_EQ(TemporaryFiles(folder_.path()), 0u);
    EXPECT_TRUE(HeartbeatOnNewConnection(server_->port(), 10s));
    // That stored the heartbeat of a new connection; put the watcher's back for the next case.
    EXPECT_TRUE(HeartbeatAnswered(watcher_, "before"));
  }
}

TEST_F(FullDisk, ARegistrationWhoseSaveFailsLeavesTheOldAccountsFileAndTheServerServesOn) {
  const std::string before = folder_.Read("zh.txt");
  FrameClient registrant = server_->Connect();
  registrant.SendLines("zhuce.txt", {"newcomer", "pw"}, "newcomer", "server", "zhuce");
  // The reply goes out before the save; the failed save then ends this connection.
  auto reply = ReceiveReply(registrant, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), "zhuceok");
  EXPECT_TRUE(EndsWithoutReply(registrant));

  EXPECT_EQ(folder_.Read("zh.txt"), before);
  EXPECT_EQ(TemporaryFiles(folder_.path()), 0u);
  EXPECT_TRUE(HeartbeatAnswered(watcher_, "after"));
  EXPECT_TRUE(HeartbeatOnNewConnection(server_->port(), 10s));
}

}  // namespace
}  // namespace framechat::faults
