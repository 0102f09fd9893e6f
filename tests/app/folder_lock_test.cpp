// One server per folder: the second one on a folder stops before it binds anything.
#include "app/folder_lock.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TestServer;

// Sorted by name, because directory_iterator yields entries in no specified order and the result
// is compared with a fixed list.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderLock, ASecondLockOnAFolderIsRefusedUntilTheFirstEndsAndAddsNoFile) {
  testsupport::TempFolder folder;
  folder.Write("zh.txt", "");
  // Held in an optional so that reset() can end the first lock in the middle of the test;
  // std::in_place constructs it inside the optional, so the lock itself need not be copied or
  // moved.
  std::optional<FolderLock> first(std::in_place, folder.path());
  try {
    FolderLock second(folder.path());
    ADD_FAILURE() << "locked twice";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Another server is already using the folder \"" + folder.path().string() +
                  "\"; this one does not start. Stop that one first, or give this one another "
                  "folder with --folder.");
  }
  // Checked while the first lock is still held, so a lock file created by either attempt would
  // show up as a second name.
  EXPECT_EQ(NamesIn(folder.path()), std::vector<std::string>{"zh.txt"});
  first.reset();
  EXPECT_NO_THROW(FolderLock again(folder.path()));
}

TEST(FolderLock, ASecondServerOnTheFolderStartsNothingAndTheFirstKeepsItsAccounts) {
  TestServer first;
  FrameClient client = first.Connect();
  SendRequest(client, "zhuce.txt", {"ann", "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");

  TestServer::Options options;
  options.createAccountsFile = false;
  options.configure = [&](ServerConfig& config) {
    config.programFolder = first.folder().path();
    config.workingFolder = first.folder().path();
  };
  TestServer second(options);
  EXPECT_NE(second.startError().find("Another server is already using the folder \"" +
                                     first.folder().path().string() + "\""),
            std::string::npos)
      << second.startError();
  EXPECT_EQ(second.state().Server, nullptr);
  second.Stop();

  ASSERT_NO_THROW(first.core().SaveAtClose());
  // An account takes five lines, with the name second, so exactly five lines with "ann" at
  // position 1 mean that the first server still held its one account after the second had been
  // refused and stopped.
  const Lines lines = ReadExchangeFile(first.folder() / "zh.txt");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "ann");
}

}  // namespace
}  // namespace framechat
