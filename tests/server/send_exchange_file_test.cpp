// The sender, on a connection that records every write, and on a real socket whose peer stops
// reading.
#include <gtest/gtest.h>

#include "tests/support/test_server.h"
#include "transport/errors.h"
#include "transport/frame_sender.h"
#include "messaging/notice.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;

// Stands in for a socket. Each Write becomes one entry of writes, so a test sees where the sender
// cut its data as well as the bytes. The deadline is ignored.
class RecordingConnection : public Connection {
 public:
  RecordingConnection() : Connection("10.0.0.1", 4000) {}
  void Write(std::string_view bytes, Clock::time_point) override {
    // Throws before anything is recorded, so a failed write leaves no entry. EPIPE is what a send
    // to a closed peer gives.
    if (failWrites) throw SocketError("send", EPIPE);
    writes.emplace_back(bytes);
  }
  void MarkClosing() override { closing = true; }
  bool IsClosing() const override { return closing; }

  std::vector<std::string> writes;
  bool failWrites = false;
  bool closing = false;
};

// The sizes lie on and just beside the block limit of 4096 bytes. A file of 4097 bytes must give
// three writes: the header, a block of 4096 and one of 1.
TEST(SendExchangeFile, SendsTheHeaderThenOneWritePerBlock) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
  } cases[] = {
      {0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {8192, {4096, 4096}}, {8193, {4096, 4096, 1}},
  };
  testsupport::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'q');
    // 251 doesn't divide 4096, so blocks start at different points of the pattern: the first with
    // 0, the second with 4096 % 251 = 80. Blocks swapped or sent twice would therefore show in the
    // comparison.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i % 251);
    folder.Write("f.bin", content);
    RecordingConnection connection;
    SendExchangeFile(connection, folder / "f.bin", "server", "client", "name", SendOptions{});
    ASSERT_EQ(connection.writes.size(), c.blocks.size() + 1);
    EXPECT_EQ(connection.writes[0], "f.bin|" + std::to_string(c.size) + "|server|client|name\r\n");
    std::string body;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(connection.writes[i + 1].size(), c.blocks[i]);
      body += connection.writes[i + 1];
    }
    EXPECT_EQ(body, content);
  }
}

TEST(SendExchangeFile, AFileOfWholeBlocksEndsWithAnEmptyRead) {
  testsupport::TempFolder folder;
  folder.Write("f.bin", std::string(8192, 'x'));
  RecordingConnection connection;
  int reads = 0;
  SendOptions options;
  // 8192 bytes are two full blocks. The sender learns that the file is over only from a third read
  // that returns nothing, so the hook runs three times.
  options.pumpMessages = [&] { ++reads; };  // runs before every read of a block
  SendExchangeFile(connection, folder / "f.bin", "s", "c", "k", options);
  EXPECT_EQ(reads, 3);
}

TEST(SendExchangeFile, AnEmptyPathSendsNothing) {
  RecordingConnection connection;
  SendExchangeFile(connection, "", "s", "c", "k", SendOptions{});
  EXPECT_TRUE(connection.writes.empty());
}

// The file is never created. The sender doesn't throw; it announces the size as -1 and sends no
// body.
TEST(SendExchangeFile, AMissingFileSendsOnlyAHeaderWithSizeMinusOne) {
  testsupport::TempFolder folder;
  RecordingConnection connection;
  SendExchangeFile(connection, folder / "gone.txt", "server", "所有人", "chat", SendOptions{});
  ASSERT_EQ(connection.writes.size(), 1u);
  EXPECT_EQ(connection.writes[0], "gone.txt|-1|server|所有人|chat\r\n");
}

// The sender puts its fields in as they are, unlike BuildHeaderLine. The sender x|y makes this
// header split into six fields instead of five, so callers have to quote beforehand.
TEST(SendExchangeFile, FieldsAreNotEscaped) {
  testsupport::TempFolder folder;
  folder.Write("a.txt", "");
  RecordingConnection connection;
  SendExchangeFile(connection, folder / "a.txt", "x|y", "\"q\"", "k", SendOptions{});
  EXPECT_EQ(connection.writes[0], "a.txt|0|x|y|\"q\"|k\r\n");
}

// When the failing connection isn't the requester's, the error is swallowed: the result is false
// and that connection is marked as closing, so the requester's work can go on.
TEST(SendOrDrop, AFailureTowardsAnotherConnectionClosesThatOneOnly) {
  RecordingConnection requester, other;
  other.failWrites = true;
  auto send = [](Connection& c) { c.Write("x", Clock::now()); };
  EXPECT_FALSE(SendOrDrop(other, &requester, send));
  EXPECT_TRUE(other.closing);
  EXPECT_FALSE(requester.closing);
}

// Here target and requester are the same connection, so the error reaches the caller and
// SendOrDrop leaves the closing mark alone.
TEST(SendOrDrop, AFailureTowardsTheRequesterPassesOn) {
  RecordingConnection requester;
  requester.failWrites = true;
  auto send = [](Connection& c) { c.Write("x", Clock::now()); };
  EXPECT_THROW(SendOrDrop(requester, &requester, send), Error);
  EXPECT_FALSE(requester.closing);
}

// A peer that never reads fills its window; the frame must fail once its deadline has passed
// instead of holding the sender (and with it the server's lock) for ever.
TEST(SendDeadline, AFrameToAPeerThatStopsReadingFailsAtItsDeadline) {
  testsupport::TestServer::Options options;
  options.sendDeadline = 300ms;
  testsupport::TestServer server(options);
  FrameClient stuck = server.Connect();
  // A connection the server hasn't registered yet would be passed over by the broadcast, and the
  // test would then wait for a close that never comes.
  ASSERT_TRUE(server.WaitForConnections(1));
  // A notice far bigger than the socket buffers, to a client that never reads.
  server.folder().Write("xt.txt", std::string(32 * 1024 * 1024, 'n'));
  EXPECT_NO_THROW(BroadcastNotice(server.state()));
  EXPECT_TRUE(stuck.WaitClosed(10s));
  // An answer to a new client shows that the failed send no longer holds up the server.
  FrameClient fresh = server.Connect();
  fresh.SendFrame("xintiao.txt", "", "a", "b", "xintiao");
  EXPECT_EQ(testsupport::Expect(fresh).header.fileName, "xintiaos.txt");
}

}  // namespace
}  // namespace framechat
