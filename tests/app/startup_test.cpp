// Start-up and shutdown, in process and as the headless server process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "harness/server_child.h"
#include "tests/support/test_server.h"

namespace framechat {
namespace {

using namespace std::chrono_literals;
using testsupport::Expect;
using testsupport::SendRequest;
using testsupport::TempFolder;
using testsupport::TestServer;

TEST(Startup, WithoutAnAccountsFileReportsOneErrorAndStillServesAndSavesAtClose) {
  TestServer::Options options;
  options.createAccountsFile = false;
  options.start = false;
  TestServer server(options);
  bool timerCreated = false;
  std::string error;
  try {
    // Start reports the missing file by throwing, yet the same core is used afterwards: this
    // exception does not mean that the server is down, and the client below connects and registers
    // on it.
    server.core().Start([&] { timerCreated = true; });
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Cannot open file \"" + (server.folder() / "zh.txt").string() +
                       "\". No such file or directory");
  EXPECT_FALSE(timerCreated);  // no notice during this run

  FrameClient client = server.Connect();
  SendRequest(client, "zhuce.txt", {"ann", "pw"}, "zhuce");
  EXPECT_EQ(Expect(client).kind(), "zhuceok");
  server.core().SaveAtClose();
  std::string saved = server.folder().Read("zh.txt");
  // The pattern spans the name line and the start of the next one, so it matches only if the
  // password was stored as an Argon2id hash and not as the plain "pw".
  EXPECT_NE(saved.find("\r\nann\r\n$argon2id$"), std::string::npos) << saved;
}

// The first save drops lines that made no account: start-up keeps the whole file aside first and
// says so, and the server serves on.
TEST(Startup, AnAccountsFileWithLinesThatMadeNoAccountIsKeptWholeAndReported) {
  const struct {
    const char* name;
    std::string file;
    std::string report;  // its beginning
  } cases[] = {
      {"a record cut short", "1\r\nann\r\npw\r\n\r\n\r\n2\r\nhalf\r\n", "Lines 6 to 7 of \""},
      {"four lines", "1\r\nann\r\npw\r\n\r\n", "Lines 1 to 4 of \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Options options;
    options.accountsFile = c.file;
    TestServer server(options);
    EXPECT_EQ(server.startError(), "");
    const auto reported = server.ReportedErrors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].starts_with(c.report + (server.folder() / "zh.txt").string()))
        << reported[0];
    std::filesystem::path copy;
    for (const auto& entry : std::filesystem::directory_iterator(server.folder().path())) {
      if (entry.path().filename().string().starts_with("zh.txt.damaged-")) copy = entry.path();
    }
    // An empty path must stop the test here: searching the report for an empty string would always
    // succeed.
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(reported[0].find(copy.string()), std::string::npos) << reported[0];

    FrameClient client = server.Connect();
    SendRequest(client, "zhuce.txt", {"bob", "pw"}, "zhuce");
    EXPECT_EQ(Expect(client).kind(), "zhuceok");
    // Read after the registration and compared byte for byte, so the copy still has to hold the
    // leftover lines once the server has taken a new account.
    EXPECT_EQ(server.folder().Read(copy.filename().string()), c.file);
  }
}

TEST(Startup, ClosingAfterAStartWithNoRegistrationWritesAnEmptyAccountsFile) {
  TestServer::Options options;
  options.createAccountsFile = false;
  TestServer server(options);
  server.core().SaveAtClose();
  // These three bytes are the UTF-8 byte order mark: with no accounts the file consists of the
  // mark alone, not of zero bytes.
  EXPECT_EQ(server.folder().Read("zh.txt"), "\xEF\xBB\xBF");
}

TEST(Startup, APortInUseReportsTheBindErrorAndClosingWritesNothing) {
  TestServer first;
  TempFolder folder;
  folder.Write("zh.txt", "keep me");
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = first.port();
  // The second core gets a folder of its own, so that the start fails at the port and not at the
  // lock on the first server's folder.
  config.programFolder = config.workingFolder = folder.path();
  ServerCore second(config, nullptr);
  std::string error;
  try {
    second.Start(nullptr);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kBind);
    error = e.what();
  }
  // The system's reason first, the way out, then the fixed text.
  EXPECT_EQ(error.find("Address already in use (127.0.0.1:" + std::to_string(first.port()) + ")"),
            0u)
      << error;
  EXPECT_NE(error.find("--port"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(". Could not bind socket. Address and port are already in use."))
      << error;
  // The text "keep me" is no account record, so a save that went ahead after the failed start
  // would change the file and show in the last check.
  second.SaveAtClose();
  second.Stop();
  EXPECT_EQ(folder.Read("zh.txt"), "keep me");
}

// The headless server as its own process: start-up errors on standard error, SIGTERM for close.
class HeadlessProcess {
 public:
  // port 0 takes an ephemeral port, which BoundPort tells once the server listens.
  explicit HeadlessProcess(const TempFolder& folder, uint16_t port = 0)
      : started_(harness::StartHarnessServer(
            {.argv = {"--port", std::to_string(port), "--folder", folder.path().string()},
             .errors = streams_ / "err"},
            30s)) {}
  // The port the server listens on; 0 when it ended without listening.
  uint16_t BoundPort() const { return started_.port; }
  void Signal(int sig) const { started_.process.Signal(sig); }
  int Wait() { return started_.process.Wait(30s); }
  // Everything written to the error stream so far.
  std::string Errors() const { return streams_.Read("err"); }

 private:
  // Must stay declared before started_: members are initialised in declaration order, and the
  // child's error file is a path inside this folder. Destruction runs the other way, so the folder
  // outlives the child object.
  TempFolder streams_;
  harness::ServerChild started_;
};

// Connects to the headless server once it listens.
FrameClient ConnectTo(HeadlessProcess& server) {
  const uint16_t port = server.BoundPort();
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void; with port
  // 0 the connect is still attempted.
  EXPECT_NE(port, 0) << "the server did not start listening";
  return FrameClient::Connect("127.0.0.1", port);
}

TEST(Headless, SigtermClosesEveryClientSavesTheBindingsAndExitsZero) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  HeadlessProcess server(folder);
  const uint16_t port = server.BoundPort();
  ASSERT_NE(port, 0);
  FrameClient a = FrameClient::Connect("127.0.0.1", port);
  SendRequest(a, "zhuce.txt", {"ann", "pw"}, "zhuce");
  // Waiting for this reply makes sure that the account exists before b logs in with it.
  ASSERT_EQ(Expect(a).kind(), "zhuceok");
  FrameClient b = FrameClient::Connect("127.0.0.1", port);
  SendRequest(b, "denglu.txt", {"ann", "pw"}, "denglu");
  ASSERT_EQ(Expect(b).kind(), "dengluok");
  server.Signal(SIGTERM);
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_TRUE(b.WaitClosed(10s));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Errors(), "");
  // The login moved the binding to b's port; the save at close keeps it.
  std::string saved = folder.Read("zh.txt");
  // The address and port are matched as two neighbouring lines, so a file still holding a's port
  // fails here.
  EXPECT_NE(saved.find("\r\n127.0.0.1\r\n" + std::to_string(b.LocalPort()) + "\r\n"),
            std::string::npos)
      << saved;
}

TEST(Headless, SigintStandsForClosingToo) {
  TempFolder folder;
  folder.Write("zh.txt", "");
  HeadlessProcess server(folder);
  FrameClient a = ConnectTo(server);
  server.Signal(SIGINT);
  EXPECT_TRUE(a.WaitClosed(10s));
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Headless, AMissingAccountsFileIsOneLineOnStandardError) {
  TempFolder folder;
  HeadlessProcess server(folder);
  FrameClient a = ConnectTo(server);
  a.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"}, "");
  EXPECT_EQ(Expect(a).kind(), "name");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // Compared in full, so a second line on the stream would fail. The text is the one Start throws
  // in process, plus a newline.
  EXPECT_EQ(server.Errors(), "Cannot open file \"" + (folder / "zh.txt").string() +
                                 "\". No such file or directory\n");
}

TEST(Startup, AnAddressOfNoInterfaceSaysSoBeforeTheFixedText) {
  TempFolder folder;
  ServerConfig config;
  config.address = "192.0.2.55";  // TEST-NET-1: on no interface of a test machine
  config.port = 0;
  config.programFolder = config.workingFolder = folder.path();
  ServerCore server(config, nullptr);
  std::string error;
  try {
    server.Start(nullptr);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error,
            "Cannot assign requested address (192.0.2.55:0); no interface of this machine has "
            "that address: check --listen. Could not bind socket. Address and port are already "
            "in use.");
  server.Stop();
}

TEST(Headless, APortInUseExitsWithStatusOneAndLeavesTheAccountsFile) {
  // A plain listening socket holds the port.
  Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Value-initialised, so sin_port stays 0 and the kernel picks a free port at bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  // bind leaves address as it was; getsockname fills in the port the kernel chose, which the
  // server is then told to use.
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  TempFolder folder;
  folder.Write("zh.txt", "unchanged");
  HeadlessProcess server(folder, ntohs(address.sin_port));
  // No signal is sent: the process has to end by itself.
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_NE(server.Errors().find("Could not bind socket"), std::string::npos);
  EXPECT_EQ(folder.Read("zh.txt"), "unchanged");
}

}  // namespace
}  // namespace framechat
