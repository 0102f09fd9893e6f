// Uploads leave a reserve of free disk space, so that the accounts file can always be saved.
#include "app/disk_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "tests/support/test_server.h"
#include "transport/fd.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::TestServer;

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FreeBytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  EXPECT_EQ(::statvfs(folder.c_str(), &info), 0) << std::strerror(errno);
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// A server whose reserve leaves room for only `room` more bytes in its folder, as far as the
// free space at its start goes; other writers on the machine move that by far less.
TestServer::Options RoomFor(uint64_t room) {
  TestServer::Options options;
  options.configure = [room](ServerConfig& config) {
    const uint64_t free = FreeBytes(config.programFolder);
    config.diskReserve = free > room ? free - room : 0;
  };
  return options;
}

TestServer::Options ReserveBeyondTheDisk() {
  TestServer::Options options;
  options.configure = [](ServerConfig& config) {
    config.diskReserve = FreeBytes(config.programFolder) + 1024 * kMiB;
  };
  return options;
}

bool NoTemporaries(TestServer& server) {
  for (const auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
    if (entry.path().filename().string().starts_with(".framechat-tmp-")) return false;
  }
  return true;
}

TEST(DiskReserve, IsTwiceTheAccountsFileAndNeverLessThan64MiBUnlessConfigured) {
  const struct {
    const char* name;
    std::optional<uint64_t> accountsFile;
    std::optional<uint64_t> configured;
    uint64_t reserve;
  } cases[] = {
      {"no accounts file", {}, {}, 64 * kMiB},
      {"a small accounts file", 5000, {}, 64 * kMiB},
      {"an accounts file of 40 MiB", 40 * kMiB, {}, 80 * kMiB},
      {"configured", 40 * kMiB, 1234, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder folder;
    if (c.accountsFile) {
      folder.Write("zh.txt", "");
      std::filesystem::resize_file(folder / "zh.txt", *c.accountsFile);  // sparse
    }
    ServerConfig config;
    config.programFolder = folder.path();
    config.workingFolder = folder.path();
    config.diskReserve = c.configured;
    EXPECT_EQ(DiskReserve(config), c.reserve);
  }
}

TEST(DiskReserve, WhenTheDiskHasLessThanTheReserveEveryUploadIsRefusedAndNothingIsStored) {
  TestServer server(ReserveBeyondTheDisk());
  const std::string accounts = server.folder().Read("zh.txt");
  FrameClient client = server.Connect();
  client.SendFrame("small.txt", "x", "a", "b", "file");
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_EQ(server.folder().Read("small.txt"), "<missing>");
  EXPECT_EQ(server.folder().Read("zh.txt"), accounts);
  EXPECT_TRUE(NoTemporaries(server));
  // The refusal ends that connection only.
  FrameClient next = server.Connect();
  EXPECT_TRUE(server.WaitForConnections(1));
}

// One test, not two: a filler of one would take the room of the other running beside it. The
// room is large, so that other writers on the machine cannot take it within the test.
TEST(DiskReserve, TheAnnouncedSizeIsCheckedBeforeTheBodyAndTheFreeSpaceAgainBeforeTheCommit) {
  constexpr uint64_t kRoom = 1024 * kMiB;
  testsupport::TempFolder probe;
  if (FreeBytes(probe.path()) < 4 * kRoom) GTEST_SKIP() << "less than 4 GiB free";
  TestServer server(RoomFor(kRoom));

  {
    SCOPED_TRACE("announced beyond the room");
    FrameClient client = server.Connect();
    // Only the header: the announced size alone refuses it.
    client.SendRaw("huge.bin|2000000000|a|b|file\r\n");
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_EQ(server.folder().Read("huge.bin"), "<missing>");
  }
  // What fits is stored as usual, in memory or spooled.
  for (std::size_t bytes : {std::size_t(10), std::size_t(3 * kMiB)}) {
    SCOPED_TRACE(bytes);
    FrameClient fits = server.Connect();
    const std::string body(bytes, 'f');
    fits.SendFrame("fits.bin", body, "a", "b", "file");
    Barrier(fits);
    EXPECT_EQ(server.folder().Read("fits.bin"), body);
  }
  {
    SCOPED_TRACE("the room taken while the body arrives");
    FrameClient client = server.Connect();
    const std::string body(4 * kMiB, 'b');
    client.SendRaw("late.bin|" + std::to_string(body.size()) + "|a|b|file\r\n" +
                   body.substr(0, kMiB));
    {
      Fd filler(::open((server.folder() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(filler);
      if (::fallocate(filler.get(), 0, 0, 2 * kRoom) != 0) {
        GTEST_SKIP() << "fallocate: " << std::strerror(errno);
      }
    }
    client.SendRaw(body.substr(kMiB));
    EXPECT_TRUE(client.WaitClosed(5s));
    std::filesystem::remove(server.folder() / "filler");
    EXPECT_EQ(server.folder().Read("late.bin"), "<missing>");
  }
  EXPECT_TRUE(NoTemporaries(server));
  FrameClient after = server.Connect();
  after.SendFrame("late.bin", "small", "a", "b", "file");
  Barrier(after);
  EXPECT_EQ(server.folder().Read("late.bin"), "small");
}

}  // namespace
}  // namespace framechat
