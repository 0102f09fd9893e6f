// A full disk, simulated by a file-size limit on the server. The server ignores SIGXFSZ by
// itself (the test leaves the signal's default action, the end of the process), so every write
// past the limit fails with EFBIG, as it would with ENOSPC.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "tests/faults/server_process.h"
#include "tests/support/temp_folder.h"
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
    // Failures on network threads are not reported; a sanitizer's report would be.
    if (server_) {
      EXPECT_EQ(server_->HowEnded(), "");
      EXPECT_EQ(server_->Log(), expectedLog_);
    }
  }

  testsupport::TempFolder folder_;
  std::string expectedLog_;  // what the server reports to the operator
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
  const std::string old = "the old content";
  folder_.Write("up.txt", old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClient uploader = server_->Connect();
    bool ended = false;
    try {
      uploader.SendFrame({.fileName = "up.txt", .from = "c", .to = "server", .kind = "file"},
                         std::string(c.bytes, 'x'));
    } catch (const Error&) {
      ended = true;  // the server gave up on the body before all of it was sent
    }
    if (!ended) ended = EndsWithoutReply(uploader);
    EXPECT_TRUE(ended);
    EXPECT_EQ(folder_.Read("up.txt"), old);
    EXPECT_EQ(TemporaryFiles(folder_.path()), 0u);
    EXPECT_TRUE(HeartbeatOnNewConnection(server_->port(), 10s));
    EXPECT_TRUE(HeartbeatAnswered(watcher_, "still"));
  }
}

TEST_F(FullDisk, ARegistrationWhoseSaveFailsLeavesTheOldAccountsFileAndTheServerServesOn) {
  const std::string before = folder_.Read("zh.txt");
  FrameClient registrant = server_->Connect();
  registrant.SendLines(
      {.fileName = "zhuce.txt", .from = "newcomer", .to = "server", .kind = "zhuce"},
      {"newcomer", "pw"});
  // zhuceok promises the account is on disk: a failed save refuses the registration, tells
  // the operator, and the registrant is served on.
  auto reply = ReceiveReply(registrant, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind(), "zhuceno");
  EXPECT_TRUE(HeartbeatAnswered(registrant, "after"));
  // The account was taken back out: nobody can log in as it.
  registrant.SendLines(
      {.fileName = "denglu.txt", .from = "newcomer", .to = "server", .kind = "denglu"},
      {"newcomer", "pw"});
  auto login = ReceiveReply(registrant, 10s);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->kind(), "dengluno");
  expectedLog_ = "Stream write error\n";

  EXPECT_EQ(folder_.Read("zh.txt"), before);
  EXPECT_EQ(TemporaryFiles(folder_.path()), 0u);
  EXPECT_TRUE(HeartbeatAnswered(watcher_, "after"));
  EXPECT_TRUE(HeartbeatOnNewConnection(server_->port(), 10s));
}

}  // namespace
}  // namespace framechat::faults
