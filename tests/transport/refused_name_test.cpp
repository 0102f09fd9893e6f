// The names a received file may not take, and that the server and the client both keep to
// them: what the client sends, the server stores.
#include "transport/refused_name.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/errors.h"
#include "client/client_requests.h"
#include "messaging/stored_file.h"
#include "tests/support/temp_folder.h"

namespace framechat {
namespace {

using namespace std::string_literals;

TEST(RefusedFileName, TheServerRefusesAndTheClientDoesNotSendTheSameNames) {
  const struct {
    const char* name;
    std::string file;
    NameRefusal verdict;
  } cases[] = {
      {"a plain name", "notes.txt", NameRefusal::kNone},
      {"a request's own name", "denglu.txt", NameRefusal::kNone},
      {"a hidden file", ".profile", NameRefusal::kNone},
      {"three dots", "...", NameRefusal::kNone},
      {"a bar and quotes", "a|b \"c\".txt", NameRefusal::kNone},
      {"not ASCII", "所有人.txt", NameRefusal::kNone},
      {"the accounts file's name in capitals", "ZH.TXT", NameRefusal::kNone},
      {"a copy the operator made", "zh.txt.bak", NameRefusal::kNone},
      {"the kept copy's mark without its dash", "zh.txt.unread", NameRefusal::kNone},
      {"the notice with a suffix", "xt.txt.old", NameRefusal::kNone},
      {"the control socket with a suffix", "framechat.sock.txt", NameRefusal::kNone},
      {"the temporary prefix without its dot", "framechat-tmp-1", NameRefusal::kNone},
      {"empty", "", NameRefusal::kNoFile},
      {"dot", ".", NameRefusal::kNoFile},
      {"dot dot", "..", NameRefusal::kNoFile},
      {"a NUL", "a\0b.txt"s, NameRefusal::kNoFile},
      {"the accounts file", "zh.txt", NameRefusal::kServerFile},
      {"the notice source", "xt.txt", NameRefusal::kServerFile},
      {"the control socket", "framechat.sock", NameRefusal::kServerFile},
      {"a temporary", ".framechat-tmp-1234-5", NameRefusal::kServerFile},
      {"the temporary prefix alone", ".framechat-tmp-", NameRefusal::kServerFile},
      {"a kept copy of the accounts file", "zh.txt.unread-20240102-030405",
       NameRefusal::kServerFile},
      {"the kept copy's mark alone", "zh.txt.unread-", NameRefusal::kServerFile},
      {"a copy of a damaged accounts file", "zh.txt.damaged-20250301-091244Z-1",
       NameRefusal::kServerFile},
  };
  testsupport::TempFolder folder;
  ServerConfig config;
  config.programFolder = config.workingFolder = folder.path();
  config.executableName = "framechat-server";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusedFileName(c.file), c.verdict);
    const bool refused = c.verdict != NameRefusal::kNone;
    // The server: a refused name is a file it cannot create, with the reason.
    try {
      EXPECT_EQ(StoredFilePath(config, c.file), folder.path() / c.file);
      EXPECT_FALSE(refused) << "stored";
    } catch (const Error& e) {
      EXPECT_TRUE(refused) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::kFileCreate);
      // A message ends at a NUL, so the reason of such a name cannot be read back.
      const char* reason = std::strerror(c.verdict == NameRefusal::kNoFile ? EINVAL : EACCES);
      if (c.file.find('\0') == std::string::npos) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      }
    }
    // The client, sending the file of that name from a folder of its own.
    try {
      EXPECT_EQ(UploadName("outbox/" + c.file), c.file);
      EXPECT_FALSE(refused) << "sent";
    } catch (const Error& e) {
      EXPECT_TRUE(refused) << e.what();
    }
  }
}

}  // namespace
}  // namespace framechat
