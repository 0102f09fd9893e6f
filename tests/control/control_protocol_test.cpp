// The control socket's request line and reply renderings.
#include "control/control_protocol.h"

#include <gtest/gtest.h>

namespace framechat::control {
namespace {

TEST(ControlProtocol, FieldsWithTabsLineEndsAndBackslashesComeBackWhole) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"plain", {"ann", "pw"}},
      {"tab and line ends", {"a\tb", "line\r\nnext"}},
      {"backslashes", {"\\", "\\t is not a tab", "ends with \\"}},
      {"empty fields", {"", ""}},
      {"utf-8", {"所有人", "与服务器连接成功！"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request sent{true, "adduser", c.arguments};
    const std::string line = EncodeRequest(sent);
    ASSERT_TRUE(line.ends_with("\n"));
    // A newline ends the request, so one inside a field has to leave the encoder escaped; the
    // first newline found must be the last character.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    const auto got = DecodeRequest(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->json);
    EXPECT_EQ(got->command, "adduser");
    EXPECT_EQ(got->arguments, c.arguments);
  }
}

TEST(ControlProtocol, ALineWithoutAKnownFormatIsNoRequest) {
  // The word "status" comes without a format before it, "xml" is a format the decoder does not
  // know, and the last line holds no tab to split at.
  for (const char* line : {"", "status", "xml\tstatus", "GET / HTTP/1.1"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(DecodeRequest(line));
  }
}

TEST(ControlProtocol, RepliesRenderAsAlignedTablesAndAsJson) {
  Reply r;
  r.message = "two \"quoted\"";
  r.fields = {{"version", Text("0.1.0")}, {"connections", Number(12)}};
  // Columns are padded by screen cells, not bytes: "所有人" is three characters of two cells, and the
  // escaped tab makes "a\x09b" six characters, so both fill six cells. The next column starts two
  // cells further on, which gives "name" four spaces.
  r.tables = {{"rows", {"name", "online"}, {{Text("所有人"), Text("yes")}, {Text("a\tb"), Text("no")}}}};
  EXPECT_EQ(RenderText(r),
            "two \"quoted\"\n"
            "version:     0.1.0\n"
            "connections: 12\n"
            "\n"
            "name    online\n"
            "所有人  yes\n"
            "a\\x09b  no\n");
  EXPECT_EQ(RenderJson(r),
            "{\"status\":\"ok\",\"message\":\"two \\\"quoted\\\"\",\"version\":\"0.1.0\","
            "\"connections\":12,\"rows\":[{\"name\":\"所有人\",\"online\":\"yes\"},"
            "{\"name\":\"a\\u0009b\",\"online\":\"no\"}]}\n");
  r.status = Status::kRefused;
  // The status word goes on a line of its own ahead of the rendering, so a reader learns the
  // outcome without parsing the JSON.
  EXPECT_TRUE(EncodeReply(r, true).starts_with("refused\n{\"status\":\"refused\""));
}

}  // namespace
}  // namespace framechat::control
