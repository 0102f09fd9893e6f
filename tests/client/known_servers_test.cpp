// The list of TLS servers accepted on first use: where it lives, how it is read and added to.
#include "client/known_servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/temp_folder.h"

namespace framechat {
namespace {

using testsupport::TempFolder;

TEST(KnownServers, LivesInTheUsersConfigFolder) {
  struct Case {
    const char* name;
    const char* xdg;  // null: unset
    const char* home;
    std::string path;
  };
  // The relative case has "cfg", which does not start at the root, so the path falls back to
  // /home/u/.config just as if the variable were unset.
  const Case cases[] = {
      {"XDG_CONFIG_HOME first", "/cfg", "/home/u", "/cfg/framechat/known_servers"},
      {"a relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u",
       "/home/u/.config/framechat/known_servers"},
      {"HOME without XDG_CONFIG_HOME", nullptr, "/home/u",
       "/home/u/.config/framechat/known_servers"},
  };
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied before the loop because setenv and unsetenv may invalidate what getenv
  // returned. Afterwards the two pointers serve only as flags for whether each variable was set,
  // which an empty string could not tell.
  const std::string xdgBefore = savedXdg ? savedXdg : "", homeBefore = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", c.home, 1);
    // EXPECT rather than ASSERT, so that a mismatch does not return before the environment is put
    // back.
    EXPECT_EQ(KnownServers::DefaultPath().string(), c.path);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no folder to build on, and DefaultPath throws instead of
  // returning a relative path.
  EXPECT_THROW(KnownServers::DefaultPath(), std::exception);
  if (savedXdg) ::setenv("XDG_CONFIG_HOME", xdgBefore.c_str(), 1);
  if (savedHome) ::setenv("HOME", homeBefore.c_str(), 1);
}

TEST(KnownServers, AddsBesideWhatIsThereAndFindsByHostAndPort) {
  TempFolder folder;
  // None of these folders exist yet: Find has to take the missing file as an empty list, and Add
  // has to create the whole chain.
  KnownServers known(folder / "deeper/framechat/known_servers");
  EXPECT_FALSE(known.Find("127.0.0.1:17767"));
  known.Add("127.0.0.1:17767", "AA:BB");
  known.Add("[::1]:17767", "CC:DD");
  auto first = known.Find("127.0.0.1:17767");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fingerprint, "AA:BB");
  EXPECT_EQ(first->line, 2);  // after the comment that says what the file is
  auto second = known.Find("[::1]:17767");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, "CC:DD");
  EXPECT_EQ(second->line, 3);
  EXPECT_FALSE(known.Find("127.0.0.1:17768")) << "another port is another server";
  struct stat info {};
  ASSERT_EQ(::stat(known.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KnownServers, ReadsAFileEditedByHandCommentsAndBlankLinesIncluded) {
  TempFolder folder;
  folder.Write("known_servers", "# mine\n\n  \nhost.example:17767 11:22\n# old one\nbad-line\n");
  KnownServers known(folder / "known_servers");
  auto entry = known.Find("host.example:17767");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fingerprint, "11:22");
  EXPECT_EQ(entry->line, 4);
  EXPECT_FALSE(known.Find("bad-line"));
  known.Add("other:1", "33:44");
  EXPECT_EQ(folder.Read("known_servers"),
            "# mine\n\n  \nhost.example:17767 11:22\n# old one\nbad-line\nother:1 33:44\n");
}

}  // namespace
}  // namespace framechat
