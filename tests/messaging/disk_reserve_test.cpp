// Uploads leave a reserve of free disk space, so that the accounts file can always be saved.
#include "messaging/disk_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/fd.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_server.h"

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
  client.SendFrame({.fileName = "small.txt", .from = "a", .to = "b", .kind = "file"}, "x");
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
    fits.SendFrame({.fileName = "fits.bin", .from = "a", .to = "b", .kind = "file"}, body);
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
  after.SendFrame({.fileName = "late.bin", .from = "a", .to = "b", .kind = "file"}, "small");
  Barrier(after);
  EXPECT_EQ(server.folder().Read("late.bin"), "small");
}

// Uploads that arrive together are counted together: each one's announced bytes stay reserved
// until they are written or the upload ends, so three that each fit alone cannot share room
// for two.
TEST(DiskReserve, UploadsInProgressReserveTheirAnnouncedBytesUntilWrittenOrEnded) {
  testsupport::SmallDisk disk(96 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  constexpr uint64_t kUpload = 24 * kMiB;
  // Room for two uploads and not three, with 10 MiB to spare either way.
  const uint64_t reserve = disk.FreeBytes() - 58 * kMiB;
  TestServer::Options options;
  options.configure = [&](ServerConfig& config) {
    config.programFolder = config.workingFolder = disk.path();
    config.diskReserve = reserve;
  };
  options.createAccountsFile = false;
  std::ofstream(disk.path() / "zh.txt").flush();
  TestServer server(options);
  ASSERT_EQ(server.startError(), "");
  const std::string header = "|" + std::to_string(kUpload) + "|a|b|file\r\n";
  const std::string body(kUpload, 'u');
  {
    SCOPED_TRACE("an upload that ends before its body gives its room back");
    FrameClient left = server.Connect();
    left.SendRaw("left.bin" + header + body.substr(0, kMiB));
    left.Close();
    ASSERT_TRUE(server.WaitForConnections(0));
  }
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(server.Connect());
    clients.back().SendRaw("up" + std::to_string(i) + ".bin" + header);
  }
  // Exactly one is refused, whichever header came last.
  int refused = -1;
  for (int round = 0; refused < 0 && round < 1000; ++round) {
    for (int i = 0; i < 3 && refused < 0; ++i) {
      if (clients[i].WaitClosed(10ms)) refused = i;
    }
  }
  ASSERT_GE(refused, 0) << "none of the three was refused";
  for (int i = 0; i < 3; ++i) {
    if (i == refused) continue;
    SCOPED_TRACE(i);
    clients[i].SendRaw(body);
    Barrier(clients[i]);
    EXPECT_EQ(std::filesystem::file_size(disk.path() / ("up" + std::to_string(i) + ".bin")),
              kUpload);
  }
  EXPECT_FALSE(std::filesystem::exists(disk.path() / ("up" + std::to_string(refused) + ".bin")));
  {
    SCOPED_TRACE("written bytes are no longer reserved: removing the files makes room again");
    for (int i = 0; i < 3; ++i)
      std::filesystem::remove(disk.path() / ("up" + std::to_string(i) + ".bin"));
    std::vector<FrameClient> again;
    for (int i = 0; i < 2; ++i) {
      again.push_back(server.Connect());
      again.back().SendRaw("again" + std::to_string(i) + ".bin" + header + body);
    }
    for (auto& client : again) Barrier(client);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(std::filesystem::file_size(disk.path() / ("again" + std::to_string(i) + ".bin")),
                kUpload);
    }
  }
}

}  // namespace
}  // namespace framechat
