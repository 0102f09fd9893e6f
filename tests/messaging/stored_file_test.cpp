// An upload replaces only an earlier upload: whatever else lies in the program folder under
// that name stays as it is, and the upload is refused as a refused name is.
#include "messaging/stored_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "harness/temp_folder.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::TestServer;
namespace fs = std::filesystem;

// Runs a live test server and compares what lies at a path before and after a client uploads to
// that name. Look takes the snapshot from disk and ExpectSame compares two of them field by field.
// Where something else holds the name, the tests expect a closed connection and an unchanged path.
// The last test uploads three times to one name and expects the newest content each time.
struct Entry {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
  nlink_t links = 0;
  bool symlink = false;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat describes a symbolic link itself, not its target, so a link swapped for a file would show.
// A missing path gives the default Entry, which lets "still absent" be compared too.
Entry Look(const fs::path& path) {
  Entry e;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.mode = st.st_mode & 07777;
  e.links = st.st_nlink;
  e.symlink = S_ISLNK(st.st_mode);
  // Links and folders keep an empty content, so for them the comparison rests on the other fields.
  if (S_ISREG(st.st_mode)) e.content = harness::ReadFile(path);
  return e;
}

void ExpectSame(const Entry& before, const Entry& after) {
  EXPECT_EQ(after.exists, before.exists);
  EXPECT_EQ(after.content, before.content);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.symlink, before.symlink);
}

TestServer::Options WithLogInTheFolder() {
  TestServer::Options options;
  options.configure = [](ServerConfig& config) { config.ownFileNames.push_back("events.log"); };
  return options;
}

TEST(Uploads, WhatIsNotAnEarlierUploadStaysAndTheUploadEndsItsConnection) {
  const struct {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> prepare;  // puts something at the path, or nothing
  } cases[] = {
      {"a program beside the server", "tool",
       [](const fs::path& p) {
         WriteFile(p, "#!/bin/sh\n");
         // The mode is set explicitly because a new file's mode depends on the process's umask.
         fs::permissions(p, static_cast<fs::perms>(0755));
       }},
      {"the operator's notes", "notes.txt",
       [](const fs::path& p) {
         WriteFile(p, "remember");
         fs::permissions(p, static_cast<fs::perms>(0644));
       }},
      {"the server's log file", "events.log",
       [](const fs::path& p) {
         WriteFile(p, "2025-03-01T09:12:44.031Z listening\n");
         // Mode 0600 with one link is also what a stored upload has, so here only the name tells
         // the two apart.
         fs::permissions(p, static_cast<fs::perms>(0600));
       }},
      {"the control socket's name", "framechat.sock", [](const fs::path&) {}},
      {"a copy of a damaged accounts file", "zh.txt.damaged-20250301-091244Z",
       [](const fs::path& p) {
         WriteFile(p, "1\r\nann\r\n");
         fs::permissions(p, static_cast<fs::perms>(0600));
       }},
      {"an owner-only file with a second link", "linked.txt",
       [](const fs::path& p) {
         WriteFile(p, "shared");
         fs::permissions(p, static_cast<fs::perms>(0600));
         // The second name raises the link count to 2, while a stored upload has 1; the mode alone
         // would match.
         fs::create_hard_link(p, p.parent_path() / "other-name");
       }},
      {"a symbolic link", "link.txt",
       [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
      {"a folder", "folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    for (bool bodySent : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bodySent ? ", whole frame" : ", header only"));
      TestServer server(WithLogInTheFolder());
      const fs::path path = server.folder() / c.file;
      c.prepare(path);
      // Taken once the server runs, so for the control socket's name, where prepare does nothing,
      // it records whatever is there by then.
      const Entry before = Look(path);
      FrameClient client = server.Connect();
      if (bodySent) {
        client.SendFrame({.fileName = c.file, .from = "a", .to = "b", .kind = "file"}, "replaced");
      } else {
        // Refused at the header: the body is never waited for.
        client.SendRaw(std::string(c.file) + "|1000000|a|b|file\r\n");
      }
      // The header-only variant announces 1000000 bytes and sends none, so a server waiting for
      // the body would keep the connection open and fail here.
      EXPECT_TRUE(client.WaitClosed(5s));
      ExpectSame(before, Look(path));
      // That connection only: the server goes on.
      FrameClient next = server.Connect();
      Barrier(next);
    }
  }
}

TEST(Uploads, AFileOfAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TestServer server;
  const fs::path path = server.folder() / "theirs.txt";
  WriteFile(path, "theirs");
  fs::permissions(path, static_cast<fs::perms>(0600));
  // Mode and link count match a stored upload, so the owner is the only difference and the test
  // must stop if chown fails.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  FrameClient client = server.Connect();
  client.SendFrame({.fileName = "theirs.txt", .from = "a", .to = "b", .kind = "file"}, "mine");
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_EQ(server.folder().Read("theirs.txt"), "theirs");
}

TEST(Uploads, AnEarlierUploadIsReplaced) {
  TestServer server;
  FrameClient client = server.Connect();
  // The first pass creates the file and the others replace it; the empty one shows that no old
  // bytes remain.
  for (const char* content : {"first", "second", ""}) {
    SCOPED_TRACE(content);
    client.SendFrame({.fileName = "up.txt", .from = "a", .to = "b", .kind = "file"}, content);
    // Sending a frame does not show that it was stored, so the file is read only after this.
    Barrier(client);
    EXPECT_EQ(server.folder().Read("up.txt"), content);
    const Entry e = Look(server.folder() / "up.txt");
    EXPECT_EQ(e.mode, 0600u);
    EXPECT_EQ(e.links, 1u);
  }
}

}  // namespace
}  // namespace framechat
