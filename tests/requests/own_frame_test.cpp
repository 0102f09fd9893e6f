// Requests are read from the frame that carried them, and nothing of them stays on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/temp_folder.h"
#include "tests/support/test_server.h"
#include "transport/frame_header.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Barrier;
using testsupport::Expect;
using testsupport::NothingArrives;
using testsupport::RegisterAndLogin;
using testsupport::SendRequest;
using testsupport::TestServer;

// Every byte of every file under folder, with its path.
std::string AllFileBytes(const std::filesystem::path& folder) {
  // The path goes in beside the content, so a search also finds a text that ended up in a file
  // name. The newlines between entries keep the end of one file from joining the next path into a
  // false match.
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The recursive iterator yields folders too. What they hold comes as entries of its own, so
    // skipping them loses no file.
    if (!entry.is_regular_file()) continue;
    all += entry.path().string() + "\n" + harness::ReadFile(entry.path()) + "\n";
  }
  return all;
}

// One kind of request sent with an empty body. name becomes the test's suffix, so it must be
// unique and made of letters and digits; kind and fileName go into the frame header.
struct LeftoverCase {
  const char* name;
  const char* kind;
  const char* fileName;
};

class NoLeftoverRequest : public ::testing::TestWithParam<LeftoverCase> {};

// Another client's earlier request must never answer, bind or name anyone for this one.
TEST_P(NoLeftoverRequest, AnEmptyRequestAfterAnotherClientsLoginGetsNothingOfIt) {
  const LeftoverCase& c = GetParam();
  // The server is new for each case, so whatever could be left over comes from the victim's
  // requests below.
  TestServer server;
  FrameClient victim = server.Connect();
  RegisterAndLogin(victim, "victim", "its-password");
  SendRequest(victim, "chat.txt", {"victim", "victim", "a private line"}, "chat");
  Expect(victim);
  // The chat's reply alone does not prove that the server has finished with the request. After the
  // barrier the registration, login and chat are handled completely, and the next client cannot
  // overtake them.
  Barrier(victim);

  // The body is empty for each kind, so lines the server acted on here could only come from an
  // earlier request.
  FrameClient other = server.Connect();
  other.SendFrame({.fileName = c.fileName, .from = "x", .to = "server", .kind = c.kind}, "");
  // A request without its lines ends the connection, as it always has.
  EXPECT_TRUE(other.WaitClosed(5s));

  // The previous connection is closed, so a third one asks for the names. It has not logged in and
  // is therefore missing from the list itself.
  FrameClient asker = server.Connect();
  SendRequest(asker, "name.txt", {}, "name");
  // A push from the other client's disconnect may come first; it holds the same list.
  Frame list = Expect(asker);
  EXPECT_EQ(list.header.fileName, "namelist.txt");
  // Only the victim's own connection is listed: the empty request bound nobody.
  EXPECT_EQ(list.lines(), (Lines{"victim|127.0.0.1|" + std::to_string(victim.LocalPort())}));
  // The victim hears of the others' coming and going, and nothing else.
  while (auto f = victim.Receive(200ms)) EXPECT_EQ(f->header.fileName, "namelist.txt");
}

// Login runs twice, once under its usual file name and once under "x", so that a match between
// kind and file name cannot be what protects the request.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NoLeftoverRequest,
    ::testing::Values(LeftoverCase{"Login", "denglu", "denglu.txt"},
                      LeftoverCase{"LoginUnderAnotherName", "denglu", "x"},
                      LeftoverCase{"Registration", "zhuce", "zhuce.txt"},
                      LeftoverCase{"Chat", "chat", "chat.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty heartbeat is answered, where an empty login or chat ends the connection. The first
// client gets its line plus the confirmation, two lines; the second sent none and must get one.
TEST(OwnFrame, AnEmptyHeartbeatIsAnsweredWithTheConfirmationOnly) {
  TestServer server;
  FrameClient first = server.Connect();
  SendRequest(first, "xintiao.txt", {"first client's line"}, "xintiao");
  EXPECT_EQ(Expect(first).lines(), (Lines{"first client's line", "与服务器连接成功！"}));
  FrameClient second = server.Connect();
  second.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"}, "");
  EXPECT_EQ(Expect(second).lines(), (Lines{"与服务器连接成功！"}));
}

// The kind selects the handling, and the file name is free. A registration sent as
// "whatever/name.bin" still gets a reply under the server's own name, zhuceok.txt, with the two
// lines of its body.
TEST(OwnFrame, ARequestUnderAnyFileNameIsAnsweredFromItsOwnBody) {
  TestServer server;
  FrameClient client = server.Connect();
  SendRequest(client, "whatever/name.bin", {"ann", "pw"}, "zhuce");
  Frame reply = Expect(client);
  EXPECT_EQ(reply.kind(), "zhuceok");
  EXPECT_EQ(reply.header.fileName, "zhuceok.txt");
  EXPECT_EQ(reply.lines(), (Lines{"ann", "pw"}));
  // Even a request named like the accounts file is a request, not an upload.
  SendRequest(client, "zh.txt", {"ann", "pw"}, "denglu");
  // The login uses the account registered above, so dengluok shows that the request was handled by
  // its kind and that the accounts survived it.
  EXPECT_EQ(Expect(client).kind(), "dengluok");
}

// The uploaded file holds a name and password that really exist. If an empty login under the same
// file name were read from disk, it would find "ann" and "pw" and succeed instead of ending the
// connection.
TEST(OwnFrame, AnUploadNamedLikeARequestIsStoredAndNeverReadAsOne) {
  TestServer server;
  FrameClient client = server.Connect();
  RegisterAndLogin(client, "ann", "pw");
  FrameClient uploader = server.Connect();
  uploader.SendLines({.fileName = "denglu.txt", .from = "c", .to = "server", .kind = "file"},
                     {"ann", "pw"});
  // No reply to the upload is awaited here, so the heartbeat tells when the file is on disk.
  Barrier(uploader);
  EXPECT_EQ(ReadExchangeFile(server.folder() / "denglu.txt"), (Lines{"ann", "pw"}));
  uploader.SendFrame({.fileName = "denglu.txt", .from = "c", .to = "server", .kind = "denglu"}, "");
  EXPECT_TRUE(uploader.WaitClosed(5s));
}

// Sends each secret along a different path: registration and login, a refused login, a private
// chat, a note to oneself and a heartbeat. The replies are taken in order, because each Expect
// reads the next frame whatever it is.
TEST(Secrets, NoFileHoldsAPasswordAMessageOrAHeartbeatLineWhileRunningOrAfterTheStop) {
  TestServer server;
  FrameClient ann = server.Connect();
  RegisterAndLogin(ann, "ann", "ann-secret-pw");
  FrameClient bob = server.Connect();
  RegisterAndLogin(bob, "bob", "bob-secret-pw");
  Expect(ann);  // bob's login push
  // A refused password counts as a secret too, since it may be close to the right one.
  SendRequest(ann, "denglu.txt", {"ann", "wrong-guess-pw"}, "denglu");
  EXPECT_EQ(Expect(ann).kind(), "dengluno");
  SendRequest(ann, "chat.txt", {"ann", "bob", "private words to bob"}, "chat");
  // The sender gets a copy of a private message as well, so one frame is taken from each of the
  // two clients.
  EXPECT_EQ(Expect(ann).header.fileName, "chatone.txt");
  EXPECT_EQ(Expect(bob).header.fileName, "chatone.txt");
  SendRequest(ann, "chat.txt", {"ann", "ann", "a note to myself"}, "chat");
  EXPECT_EQ(Expect(ann).header.fileName, "chatsame.txt");
  SendRequest(ann, "xintiao.txt", {"heartbeat line"}, "xintiao");
  EXPECT_EQ(Expect(ann).header.fileName, "xintiaos.txt");
  // Barrier skips name lists but nothing else, so it would also fail if ann's note to herself had
  // reached bob.
  Barrier(bob);
  const char* secrets[] = {"ann-secret-pw", "bob-secret-pw", "wrong-guess-pw",
                           "private words to bob", "a note to myself", "heartbeat line"};
  // The search covers the accounts file too, so the passwords may not stand there as plain text.
  // Looking while the server runs catches files that a stop would delete; looking again afterwards
  // catches what the stop itself writes.
  std::string running = AllFileBytes(server.folder().path());
  for (const char* s : secrets) EXPECT_EQ(running.find(s), std::string::npos) << s;
  // The destructor of TestServer calls Stop once more, so stopping twice has to work.
  server.Stop();
  std::string stopped = AllFileBytes(server.folder().path());
  for (const char* s : secrets) EXPECT_EQ(stopped.find(s), std::string::npos) << s;
  // What stays: the accounts file only (and the folder's own files, none here).
  for (const auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
    EXPECT_EQ(entry.path().filename(), "zh.txt");
  }
}

TEST(Registration, TheAccountIsOnDiskWhenZhuceokArrives) {
  TestServer server;
  FrameClient client = server.Connect();
  for (int i = 0; i < 5; ++i) {
    const std::string name = "user" + std::to_string(i);
    SendRequest(client, "zhuce.txt", {name, "pw"}, "zhuce");
    ASSERT_EQ(Expect(client).kind(), "zhuceok");
    // The file is read straight after the reply. A Barrier before this line would hide a save that
    // happens after zhuceok is sent; five rounds give such a race several chances to show.
    const Lines file = ReadExchangeFile(server.folder() / "zh.txt");
    EXPECT_NE(std::find(file.begin(), file.end(), name), file.end()) << name;
  }
}

// The server has already started when its accounts file turns into a folder, so the start succeeds
// and the first save is what fails. A failed save must leave neither a login nor a listed name
// behind.
TEST(Registration, AFailedSaveTakesTheAccountBackAndAnswersZhuceno) {
  TestServer server;
  // Nothing can be renamed over a folder that holds a file: the save fails.
  std::filesystem::remove(server.folder() / "zh.txt");
  // The folder takes the file's name, so the file has to be removed first.
  std::filesystem::create_directory(server.folder() / "zh.txt");
  server.folder().Write("zh.txt/keep", "x");
  FrameClient client = server.Connect();
  SendRequest(client, "zhuce.txt", {"ann", "pw"}, "zhuce");
  Frame reply = Expect(client);
  EXPECT_EQ(reply.kind(), "zhuceno");
  EXPECT_EQ(reply.lines(), (Lines{"ann", "pw"}));
  // Start-up found an accounts file and had nothing to report, so an error here comes from the
  // save.
  EXPECT_FALSE(server.ReportedErrors().empty());
  // The account did not reach the disk, so a successful login could only come from a copy still
  // held in memory.
  SendRequest(client, "denglu.txt", {"ann", "pw"}, "denglu");
  EXPECT_EQ(Expect(client).kind(), "dengluno");
  SendRequest(client, "name.txt", {}, "name");
  EXPECT_TRUE(Expect(client).lines().empty());
}

// account is a std::string because some names are built at run time; kind is the reply expected
// for it.
struct NameCase {
  const char* name;
  std::string account;
  const char* kind;
};

class RegistrationNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RegistrationNames, OnlyNamesThatCanTravelAreTaken) {
  const NameCase& c = GetParam();
  TestServer server;
  FrameClient client = server.Connect();
  SendRequest(client, "zhuce.txt", {c.account, "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), c.kind);
  const Lines file = ReadExchangeFile(server.folder() / "zh.txt");
  const bool stored = std::find(file.begin(), file.end(), c.account) != file.end();
  // The reply and the disk must agree: a refused name may not be stored, and an accepted one
  // stands as a whole line, unquoted.
  EXPECT_EQ(stored, std::string(c.kind) == "zhuceok");
}

// The limit is 255 bytes, not characters. Control characters are refused, while the separator and
// the quote are accepted because headers can quote them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationNames,
    ::testing::Values(NameCase{"Bytes255", std::string(255, 'a'), "zhuceok"},
                      NameCase{"Bytes256", std::string(256, 'a'), "zhuceno"},
                      // 85 three-byte characters are 255 bytes; one more is over.
                      NameCase{"Utf8Of255Bytes", [] {
                                 // The repeating constructor of std::string takes a single char,
                                 // and this character needs three, so a loop appends it.
                                 std::string s;
                                 for (int i = 0; i < 85; ++i) s += "名";
                                 return s;
                               }(), "zhuceok"},
                      NameCase{"Utf8Of258Bytes", [] {
                                 std::string s;
                                 for (int i = 0; i < 86; ++i) s += "名";
                                 return s;
                               }(), "zhuceno"},
                      NameCase{"Tab", "a\tb", "zhuceno"},
                      NameCase{"Escape", "a\x1b[31m", "zhuceno"},
                      NameCase{"Delete", "a\x7f", "zhuceno"},
                      NameCase{"PipeAndQuoteTravelQuoted", "a|\"b", "zhuceok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestSize, OneMebibyteIsAcceptedAndOneByteMoreEndsTheConnectionUnanswered) {
  TestServer server;
  FrameClient client = server.Connect();
  // 1024 * 1024 bytes without a line end, which the server reads as one line.
  std::string body(1048576, 'x');
  client.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"},
                   body);
  Frame reply = Expect(client);
  EXPECT_EQ(reply.header.fileName, "xintiaos.txt");
  // The line comes back with the BOM and line ends of a written exchange file.
  EXPECT_EQ(reply.lines(), (Lines{body, "与服务器连接成功！"}));

  FrameClient over = server.Connect();
  // The header announces 1048576 + 1 bytes and no body follows, so the close cannot depend on the
  // body having been read.
  over.SendRaw("xintiao.txt|1048577|c|server|xintiao\r\n");
  EXPECT_TRUE(over.WaitClosed(5s));
  // Nothing of it was stored either.
  EXPECT_FALSE(std::filesystem::exists(server.folder() / "xintiao.txt"));
}

TEST(Quoting, NamesWithTheSeparatorOrALeadingQuoteReachReceiversAsOneField) {
  TestServer server;
  FrameClient a = server.Connect();
  FrameClient b = server.Connect();
  // The quotes belong to the name, so it starts with a quote and holds the separator as well.
  const std::string name = "\"odd|name\"";
  RegisterAndLogin(a, name, "pw");
  // Without this the first Expect(b) in the loop would return the name list instead of the chat.
  Expect(b);  // the name list pushed by a's login
  SendRequest(a, "chat.txt", {name, "所有人", "hello"}, "chat");
  for (FrameClient* c : {&a, &b}) {
    Frame copy = Expect(*c);
    EXPECT_EQ(copy.header.fileName, "chatall.txt");
    EXPECT_EQ(copy.header.from, name);
    EXPECT_EQ(copy.header.to, "所有人");
    EXPECT_EQ(copy.kind(), "chat");
  }
}

TEST(Quoting, BuiltHeadersSplitBackIntoTheSameFields) {
  // A separator or a leading quote makes quoting necessary; a quote further in does not. The empty
  // field and the lone quote are the shortest edge cases.
  const std::string cases[] = {"plain", "a|b", "\"lead", "in\"side", "\"", "|", "", "\"\"|\"\""};
  for (const std::string& from : cases) {
    SCOPED_TRACE(from);
    // The next field, "to|x", needs quoting itself, so a wrongly placed end of the first one would
    // shift the rest. The size 3 comes back as the text "3".
    std::string line =
        BuildHeaderLine({.fileName = "f.txt", .from = from, .to = "to|x", .kind = "chat"}, 3);
    line.resize(line.size() - 2);  // CR LF
    EXPECT_EQ(SplitHeaderFields(line), (HeaderFields{"f.txt", "3", from, "to|x", "chat"}));
  }
  // Fields that need nothing go out exactly as before.
  EXPECT_EQ(
      BuildHeaderLine({.fileName = "a.txt", .from = "in\"side", .to = "b", .kind = "chat"}, 1),
      "a.txt|1|in\"side|b|chat\r\n");
}

}  // namespace
}  // namespace framechat
