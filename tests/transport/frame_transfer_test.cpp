// Frames from real clients over loopback: what is stored, what is answered, what ends a
// connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::NothingArrives;
using testsupport::SendRequest;
using testsupport::TestServer;

// Byte i is (i * 131 + i / 4096) mod 256. Within a block the values repeat every 256 bytes, and
// each further block of 4096 is shifted by one: byte 0 is 0, byte 4096 is 1. A block stored twice,
// dropped or swapped with its neighbour therefore changes the content, which a plain repeating
// pattern would hide.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST(FrameTransfer, BodiesAroundTheBlockSizeAreStoredByteForByte) {
  TestServer server;
  FrameClient client = server.Connect();
  // Both sides of 4096, of two blocks and of 65536, plus an empty body and one of many blocks. All
  // go over one connection under one name, so each upload after the first also replaces the file
  // before it.
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 8192, 8193, 65536, 65537, 300000}) {
    SCOPED_TRACE(size);
    std::string body = Pattern(size);
    client.SendFrame({.fileName = "up.bin", .from = "me", .to = "you", .kind = "file"}, body);
    // The barrier is a heartbeat on the same connection. Frames are handled in order, so once its
    // reply is here the upload before it has been dealt with and the file can be read without a
    // race.
    Barrier(client);
    EXPECT_EQ(server.folder().Read("up.bin"), body);
  }
}

TEST(FrameTransfer, ZeroByteCountEmptiesAnExistingFileAndTheNextHeaderFollowsAtOnce) {
  TestServer server;
  server.folder().Write("e.txt", "old content");
  // As an earlier upload left it: only such a file is replaced.
  std::filesystem::permissions(server.folder() / "e.txt", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
  FrameClient client = server.Connect();
  // With a count of 0 no body byte lies between the first line end and the next name. A server
  // that waited for a body would swallow the heartbeat's header and never answer it.
  client.SendRaw("e.txt|0|a|b|file\r\nxintiao.txt|0|a|b|xintiao\r\n");
  EXPECT_EQ(Expect(client).header.fileName, "xintiaos.txt");
  EXPECT_EQ(server.folder().Read("e.txt"), "");
}

TEST(FrameTransfer, FramesInOneSegmentOrSplitIntoSingleBytesAreReadAlike) {
  // Three frames run together: "abc" belongs to one.txt, then d.txt takes "wxyz" after a header
  // ended by a bare LF, then a heartbeat whose reply shows that the first two are done.
  const std::string frames =
      "one.txt|3|a|b|file\r\nabcd.txt|4|a|b|fuwuqi\nwxyzxintiao.txt|0|a|b|xintiao\r\n";
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "one byte per segment" : "one segment");
    TestServer server;
    FrameClient client = server.Connect();
    if (split) {
      for (char c : frames) {
        client.SendRaw(std::string(1, c));
        // The pause gives each byte time to leave on its own; without it the kernel could join
        // several, and the split run would test much the same as the other.
        usleep(200);
      }
    } else {
      client.SendRaw(frames);
    }
    EXPECT_EQ(Expect(client).header.fileName, "xintiaos.txt");
    EXPECT_EQ(server.folder().Read("one.txt"), "abc");
    // The body ends after three bytes: "d.txt" is the next frame's name.
    EXPECT_EQ(server.folder().Read("d.txt"), "wxyz");
    // Read gives "<missing>" for a file that does not exist. One named abcd.txt would mean that
    // the first body had run into the next header.
    EXPECT_EQ(server.folder().Read("abcd.txt"), "<missing>");
  }
}

TEST(FrameTransfer, StoredNamesAreReducedToTheirLastComponent) {
  struct Case {
    const char* header;
    const char* stored;
  } cases[] = {
      {"..\\x1.txt|1|a|b|file", "x1.txt"},
      {"C:\\temp\\x2.txt|1|a|b|file", "x2.txt"},
      {"sub/x3.txt|1|a|b|file", "x3.txt"},
      {"/etc/x4.txt|1|a|b|file", "x4.txt"},
      {"\"x5.txt\"|1|a|b|file", "x5.txt"},
      {"\"x|6.txt\"|1|a|b|file", "x|6.txt"},
      {"x7.txt|1|a|b|file|extra", "x7.txt"},
  };
  TestServer server;
  FrameClient client = server.Connect();
  // Both kinds of slash end a folder part. Quotes around a name are removed and protect a bar
  // inside them, so "x|6.txt" stays one field, and a sixth field is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    client.SendRaw(std::string(c.header) + "\r\nZ");
    Barrier(client);
    EXPECT_EQ(server.folder().Read(c.stored), "Z");
  }
}

TEST(FrameTransfer, StoredFilesAreOwnerOnly) {
  TestServer server;
  FrameClient client = server.Connect();
  client.SendFrame({.fileName = "secret.txt", .from = "a", .to = "b", .kind = "file"}, "pw");
  Barrier(client);
  struct stat st {};
  ASSERT_EQ(::stat((server.folder() / "secret.txt").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: 0600 is read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FrameTransfer, AnUploadNeitherFollowsNorReplacesASymbolicLink) {
  TestServer server;
  testsupport::TempFolder elsewhere;
  elsewhere.Write("target.txt", "untouched");
  std::filesystem::create_symlink(elsewhere / "target.txt", server.folder() / "link.txt");
  FrameClient client = server.Connect();
  client.SendFrame({.fileName = "link.txt", .from = "a", .to = "b", .kind = "file"}, "new");
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_EQ(elsewhere.Read("target.txt"), "untouched");
  // Checked apart from the target: renaming a new file over the link would leave the target
  // untouched and still lose the link.
  EXPECT_TRUE(std::filesystem::is_symlink(server.folder() / "link.txt"));
}

// Each of these ends the connection, stores nothing under the frame's name, and leaves no
// temporary file behind.
TEST(FrameTransfer, BadFramesEndTheConnectionAndStoreNothing) {
  struct Case {
    const char* name;
    // A std::string because the overlong header is built at run time.
    std::string bytes;
    const char* untouched;  // a file that must keep its old content, if any
  } cases[] = {
      {"empty header line", "\r\nabc", nullptr},
      {"one field", "only.txt\r\n", nullptr},
      {"byte count with a trailing blank", "bad.txt|12 |a|b|file\r\n123456789012", nullptr},
      {"empty byte count", "bad.txt||a|b|file\r\n", nullptr},
      {"byte count beyond 32 bits", "bad.txt|3000000000|a|b|file\r\n", nullptr},
      {"negative byte count", "bad.txt|-5|a|b|file\r\n12345", nullptr},
      {"header of 16385 bytes", std::string(16385, 'h') + "\n", nullptr},
      {"accounts file", "zh.txt|5|a|b|file\r\nplant", "zh.txt"},
      {"notice source", "x\\xt.txt|5|a|b|file\r\nspoof", "xt.txt"},
      {"a kept copy of the accounts file", "zh.txt.unread-20240102-030405|4|a|b|file\r\nlost",
       "zh.txt.unread-20240102-030405"},
      {"another kept copy's name", "zh.txt.unread-|4|a|b|file\r\nlost", nullptr},
      {"the executable", "framechat-server|4|a|b|file\r\nboom", "framechat-server"},
      {"a temporary name", ".framechat-tmp-1|1|a|b|file\r\nx", nullptr},
      {"dot dot", "sub/..|1|a|b|file\r\nx", nullptr},
      {"a folder", "folder|1|a|b|file\r\nx", "folder/keep"},
      {"cut short by the peer", "cut.txt|10|a|b|file\r\n12345", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and folder for each case, so that what one bad frame left behind cannot fail or
    // hide another.
    TestServer server;
    server.folder().Write("xt.txt", "notice");
    server.folder().Write("framechat-server", "binary");
    server.folder().Write("zh.txt.unread-20240102-030405", "kept lines");
    std::filesystem::create_directory(server.folder() / "folder");
    server.folder().Write("folder/keep", "kept");
    // The test never writes this file itself, so the comparison is with whatever is there once the
    // server has started, even if that is "<missing>".
    auto before = server.folder().Read("zh.txt");
    FrameClient client = server.Connect();
    client.SendRaw(c.bytes);
    // Five of ten announced bytes are sent here. Only the end of the client's stream tells the
    // server that the rest will not come; the other cases must be refused on their bytes alone.
    if (std::string(c.name) == "cut short by the peer") client.ShutdownWrite();
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_EQ(server.folder().Read("bad.txt"), "<missing>");
    EXPECT_EQ(server.folder().Read("cut.txt"), "<missing>");
    EXPECT_EQ(server.folder().Read("zh.txt"), before);
    EXPECT_EQ(server.folder().Read("xt.txt"), "notice");
    EXPECT_EQ(server.folder().Read("framechat-server"), "binary");
    EXPECT_EQ(server.folder().Read("zh.txt.unread-20240102-030405"), "kept lines");
    EXPECT_EQ(server.folder().Read("zh.txt.unread-"), "<missing>");
    EXPECT_EQ(server.folder().Read("folder/keep"), "kept");
    // The folder is searched only after the registry is empty, since a connection still being
    // taken down could still have its temporary file.
    server.WaitForConnections(0);
    for (auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
      // rfind with position 0 looks at the start of the name only, so 0 means that the name begins
      // with the temporary prefix.
      EXPECT_NE(entry.path().filename().string().rfind(".framechat-tmp-", 0), 0u)
          << entry.path();
    }
  }
}

TEST(FrameTransfer, HeaderOf16384BytesBeforeItsLineEndIsAccepted) {
  TestServer server;
  FrameClient client = server.Connect();
  std::string header = "long.txt|1|a|b|file|";
  // The fixed part is 20 characters, so 16363 of 'p' and the CR make 16384. One byte more before
  // the LF is refused, as the bad frames above show.
  header += std::string(16384 - 1 - header.size(), 'p') + "\r";  // the CR counts
  ASSERT_EQ(header.size(), 16384u);
  client.SendRaw(header + "\nL");
  Barrier(client);
  EXPECT_EQ(server.folder().Read("long.txt"), "L");
}

TEST(FrameTransfer, ByteCountFormsOfTheIntegerConversionAreAccepted) {
  struct Case {
    const char* count;
    // A leading blank, a plus sign and the hexadecimal prefixes $, x and 0x are taken: $1F is 1 *
    // 16 + 15 = 31. The body has exactly that many bytes, so a count read differently would shift
    // the next header and break the barrier.
    std::size_t value;
  } cases[] = {{" 12", 12}, {"+3", 3}, {"$1F", 31}, {"0x1F", 31}, {"x1f", 31}, {"0X0a", 10}};
  TestServer server;
  FrameClient client = server.Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string body = Pattern(c.value);
    client.SendRaw(std::string("n.bin|") + c.count + "|a|b|file\r\n" + body);
    Barrier(client);
    EXPECT_EQ(server.folder().Read("n.bin"), body);
  }
}

TEST(FrameTransfer, KindsWithoutAHandlerGetNoReplyAndTheConnectionGoesOn) {
  TestServer server;
  FrameClient client = server.Connect();
  // Kinds are matched exactly: another case, a trailing blank or an added digit makes a different
  // kind. The file is stored all the same.
  for (const char* kind : {"file", "fuwuqi", "Zhuce", "zhuce ", "xintiao2", "", "DENGLU"}) {
    SCOPED_TRACE(kind);
    client.SendFrame({.fileName = "k.txt", .from = "a", .to = "b", .kind = kind}, "body");
    Barrier(client);  // the heartbeat reply is the only frame that arrives
    EXPECT_EQ(server.folder().Read("k.txt"), "body");
  }
  EXPECT_TRUE(NothingArrives(client));
}

TEST(FrameTransfer, HeaderWithoutAKindStoresTheFileThenEndsTheConnection) {
  // A name and a byte count are enough to store a body; the missing kind matters only afterwards.
  // A header with the name alone is refused before anything is stored.
  for (const char* header : {"four.txt|3|a|b", "four.txt|3"}) {
    SCOPED_TRACE(header);
    TestServer server;
    FrameClient client = server.Connect();
    client.SendRaw(std::string(header) + "\r\nabc");
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_EQ(server.folder().Read("four.txt"), "abc");
  }
}

TEST(FrameTransfer, ASilentHalfHeaderDoesNotHoldUpAnotherClient) {
  TestServer server;
  FrameClient slow = server.Connect();
  slow.SendRaw("slow.txt|100|a|b|fi");  // and then nothing
  FrameClient other = server.Connect();
  // The barrier is itself the check: it gets no reply if the server is stuck reading from the slow
  // client.
  Barrier(other);
  slow.SendRaw("le\r\n" + std::string(50, 'x'));  // half a body, too
  Barrier(other);
}

TEST(FrameTransfer, GarbageNeverKillsTheServer) {
  TestServer server;
  // A fixed seed sends the same junk on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    FrameClient client = server.Connect();
    std::string junk(1 + random() % 3000, '\0');
    for (char& c : junk) c = static_cast<char>(random());
    // The server may end the connection while junk is still being sent, so a failed send is an
    // expected outcome here.
    try {
      client.SendRaw(junk);
    } catch (const std::exception&) {
    }
    // Odd rounds end in a reset, so the server also meets a connection that breaks off abruptly.
    if (round % 2) client.Reset();
  }
  FrameClient client = server.Connect();
  Barrier(client);
}

TEST(FrameTransfer, ThreeHundredSimultaneousConnectionsAreAllServed) {
  TestServer server;
  std::vector<FrameClient> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(server.Connect());
    // Paced in steps of ten: the backlog holds only 15 connections waiting to be accepted.
    if (i % 10 == 9) {
      // At i = 9 this waits for 10 connections, at i = 19 for 20, so no more than ten are ever
      // waiting to be accepted.
      ASSERT_TRUE(server.WaitForConnections(i + 1, 20s));
    }
  }
  ASSERT_TRUE(server.WaitForConnections(300, 20s));
  // Every request is sent before the first reply is read, so all 300 connections are open and in
  // use together.
  for (auto& c : clients)
    c.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"}, "");
  for (auto& c : clients) EXPECT_EQ(Expect(c).header.fileName, "xintiaos.txt");
}

}  // namespace
}  // namespace framechat
