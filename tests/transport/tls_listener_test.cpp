// The server's TLS port: the same requests as on the plain port, answered the same way, both
// listeners at once; what a handshake that never comes, a peer that speaks the wrong thing,
// and unusable certificate files lead to; and what crosses the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "base/event_log.h"
#include "client/tls_stream.h"
#include "harness/child_process.h"
#include "harness/temp_folder.h"
#include "tests/client/client_process.h"
#include "tests/client/tls_terminator.h"
#include "tests/support/test_server.h"
#include "transport/exchange_file.h"
#include "transport/limits.h"
#include "transport/socket_connection.h"
#include "transport/tls.h"

namespace framechat::testsupport {
namespace {

using namespace std::chrono_literals;
constexpr auto npos = std::string::npos;
// As the second line of a chat request this sends the message to every connection, and the copies
// carry it in the header's receiver field.
const std::string kEveryone = "所有人";

// Made once: the openssl command is slow under the sanitizers.
const TestCertificates& Certs() {
  // The object is never deleted, so its destructor does not run at exit and the references handed
  // out stay valid as long as the process lives. A failure to make the certificates shows in
  // error(), which the tests assert on before they rely on the files.
  static const TestCertificates* certs = new TestCertificates();
  return *certs;
}

// Replaces options.configure and keeps the other options, so a caller may shorten limits first.
// The name is captured by value because the lambda runs later, when the server is set up and this
// function has returned.
TestServer::Options WithTls(const std::string& name, TestServer::Options options = {}) {
  options.configure = [name](ServerConfig& config) {
    config.tls = LoadTlsServerContext(Certs().Cert(name), Certs().Key(name));
    // Port 0 lets the system pick a free one, so several servers can run side by side; the real
    // number is read from core().tlsPort() after the start.
    config.tlsPort = 0;
    config.tlsHandshakeTimeout = Scaled(500ms);
  };
  return options;
}

// Which of the server's two ports a client uses; it is the parameter of BothPorts and is also
// passed directly by the tests that mix both.
enum class Over { kPlain, kTls };

FrameClient ConnectOver(TestServer& server, Over over) {
  if (over == Over::kPlain) return server.Connect();
  // The plan holds only a pointer to the settings. As a static they are built at the first TLS
  // connection and outlast every plan made here.
  static const TlsSettings settings{Certs().Ca(), nullptr};
  ConnectPlan plan;
  plan.host = "127.0.0.1";
  plan.port = server.core().tlsPort();
  plan.timeout = 10s;
  plan.tls = &settings;
  return FrameClient::Connect(plan);
}

std::string Entry(const std::string& name, const FrameClient& client) {
  return name + "|127.0.0.1|" + std::to_string(client.LocalPort());
}

// Checks the whole header, with the size field compared to the length of the body that really
// came. Returns the body's lines, which begin with the sender and the receiver, so callers can
// compare them with the request they sent.
Lines ExpectChat(FrameClient& client, const std::string& fileName, const std::string& from,
                 const std::string& to) {
  Frame f = Expect(client);
  EXPECT_EQ(f.fields, (HeaderFields{fileName, std::to_string(f.body.size()), from, to, "chat"}));
  // A frame without fields means that none arrived; the failure is already recorded, and an empty
  // result keeps the caller from splitting a missing body.
  return f.fields.empty() ? Lines{} : f.lines();
}

Lines ExpectNameList(FrameClient& client) {
  Frame f = Expect(client);
  EXPECT_EQ(f.kind(), "name");
  EXPECT_EQ(f.header.fileName, "namelist.txt");
  return f.fields.empty() ? Lines{} : f.lines();
}

// The next reply is the heartbeat's: nothing else was on its way.
void ExpectNothingElse(FrameClient& client) {
  // Works because replies on one connection keep their order: a frame queued earlier would be read
  // first and fail the name check. It proves nothing about frames the server sends after it has
  // handled this heartbeat.
  client.SendFrame({.fileName = "xintiao.txt", .from = "probe", .to = "server", .kind = "xintiao"},
                   "");
  EXPECT_EQ(Expect(client).header.fileName, "xintiaos.txt");
}

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True once fd reads as closed (end or reset) within the time; bytes that come are dropped.
bool ClosedWithin(int fd, std::chrono::milliseconds time) {
  // One deadline for the whole wait, so a peer that keeps sending cannot stretch it with each
  // piece of data.
  const auto deadline = std::chrono::steady_clock::now() + time;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than 1 ms counts as over. Returning here also
    // keeps a negative timeout from poll, which would wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Both a timeout and an interrupted poll go back to the top, where the time left decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// ---- the same requests over both ports ----

class BothPorts : public ::testing::TestWithParam<Over> {
 protected:
  // The server is a member, so it has already tried to start when this runs. A fatal failure here
  // makes gtest skip the test body, which would otherwise connect to a port nobody listens on.
  void SetUp() override {
    ASSERT_EQ(Certs().error(), "");
    ASSERT_EQ(server.startError(), "");
    ASSERT_NE(server.core().tlsPort(), 0);
  }
  FrameClient Connect() { return ConnectOver(server, GetParam()); }
  // n clients, each counted by the server before the next connects.
  std::vector<FrameClient> ConnectInOrder(std::size_t n) {
    std::vector<FrameClient> clients;
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(Connect());
      EXPECT_TRUE(server.WaitForConnections(i + 1));
    }
    return clients;
  }

  // gtest builds a new fixture for each test, so each one starts with a server that has no
  // accounts and no connections.
  TestServer server{WithTls("signed")};
};

TEST_P(BothPorts, RegisterLoginAndTheNameListShowTheClientsAddress) {
  auto c = ConnectInOrder(2);
  RegisterAndLogin(c[0], "ann", "pw-a");
  // The login pushes a list to c[1] although it never logged in. It has to be read here, or the
  // next Expect would take it for the answer to the wrong password.
  EXPECT_TRUE(Contains(ExpectNameList(c[1]), Entry("ann", c[0])));
  // A wrong password is refused over either port.
  SendRequest(c[1], "denglu.txt", {"ann", "wrong"}, "denglu");
  EXPECT_EQ(Expect(c[1]).kind(), "dengluno");
  SendRequest(c[1], "name.txt", {}, "name");
  const Lines asked = ExpectNameList(c[1]);
  EXPECT_TRUE(Contains(asked, Entry("ann", c[0]))) << ::testing::PrintToString(asked);
  // Neither the refused login nor the list asked for by c[1] may send anything to ann.
  ExpectNothingElse(c[0]);
  // The window and the accounts file show the address as the peer's own, whichever port.
  const std::string port = std::to_string(c[0].LocalPort());
  const auto view = server.view().Log();
  EXPECT_TRUE(Contains(view, "add 127.0.0.1 " + port)) << ::testing::PrintToString(view);
  // The accounts file keeps address and port on neighbouring lines that end in CRLF, so the search
  // covers both and their order.
  EXPECT_NE(server.folder().Read("zh.txt").find("127.0.0.1\r\n" + port + "\r\n"), npos)
      << server.folder().Read("zh.txt");
}

TEST_P(BothPorts, EveryChatRouteIsRelayed) {
  auto c = ConnectInOrder(3);  // a stranger who never logs in, sam and rita
  RegisterAndLogin(c[1], "sam", "ps");
  // Each login leaves one name list on each of the other two connections. They are drained before
  // the chats, because Expect returns frames strictly in the order they came.
  ExpectNameList(c[0]);
  ExpectNameList(c[2]);
  RegisterAndLogin(c[2], "rita", "pr");
  ExpectNameList(c[0]);
  ExpectNameList(c[1]);

  // The empty line and the spaces around "third" are there to show that the relay neither drops
  // nor trims lines.
  const Lines all = {"sam", kEveryone, "hello all", "", "  third  "};
  SendRequest(c[1], "chat.txt", all, "chat");
  // The sender gets a copy too, and so does the stranger, who is connected but not logged in.
  for (auto& client : c) EXPECT_EQ(ExpectChat(client, "chatall.txt", "sam", kEveryone), all);

  const Lines one = {"sam", "rita", "psst"};
  SendRequest(c[1], "chat.txt", one, "chat");
  // A private message comes back to its sender as well as going to the receiver; the stranger's
  // check at the end shows that it got none.
  EXPECT_EQ(ExpectChat(c[1], "chatone.txt", "sam", "rita"), one);
  EXPECT_EQ(ExpectChat(c[2], "chatone.txt", "sam", "rita"), one);

  const Lines self = {"rita", "rita", "note to self"};
  // Sender and receiver are the same connection here. The reply has its own file name, and the
  // final check shows that it comes once, not once for each role.
  SendRequest(c[2], "chat.txt", self, "chat");
  EXPECT_EQ(ExpectChat(c[2], "chatsame.txt", "rita", "rita"), self);
  for (auto& client : c) ExpectNothingElse(client);
}

TEST_P(BothPorts, AHeartbeatComesBackWithItsLines) {
  FrameClient client = Connect();
  client.SendFrame({.fileName = "xintiao.txt", .from = "a", .to = "b", .kind = "xintiao"},
                   "one\nTwo  \r\n\r\nthree");
  Frame reply = Expect(client);
  EXPECT_EQ(reply.header.fileName, "xintiaos.txt");
  // LF and CRLF both end a line, so the body splits into four lines: the empty one counts and the
  // spaces after "Two" stay. The fifth is added by the server.
  EXPECT_EQ(reply.lines(), (Lines{"one", "Two  ", "", "three", "与服务器连接成功！"}));
}

TEST_P(BothPorts, AnUploadIsStoredByteForByte) {
  FrameClient client = Connect();
  // Several TLS records' worth of every byte value.
  std::string content(300 * 1024, '\0');
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. A TLS record
  // holds at most 16384 bytes of content, so 307200 bytes need at least 19 of them.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  client.SendFrame({.fileName = "up.bin", .from = "c", .to = "server", .kind = "file"}, content);
  // The return of SendFrame does not say that the server has stored anything, so the file is read
  // only after the barrier.
  Barrier(client);
  EXPECT_EQ(server.folder().Read("up.bin"), content);
}

TEST_P(BothPorts, OneMebibyteIsAcceptedAndOneByteMoreEndsTheConnection) {
  FrameClient client = Connect();
  const std::string body(1048576, 'x');
  client.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"},
                   body);
  Frame reply = Expect(client);
  EXPECT_EQ(reply.header.fileName, "xintiaos.txt");
  // The reply is longer than 1 MiB, as it carries the full body and one more line: the bound is on
  // what a client sends, not on what it is sent.
  EXPECT_EQ(reply.lines(), (Lines{body, "与服务器连接成功！"}));

  FrameClient over = Connect();
  // Only the header goes out, announcing 1048576 + 1 bytes. The server has to close on the
  // announced size, without waiting for a body that never comes.
  over.SendRaw("xintiao.txt|1048577|c|server|xintiao\r\n");
  EXPECT_TRUE(over.WaitClosed(10s));
  ExpectNothingElse(client);
}

// A client that ends its side (over TLS: close_notify) after its last request still gets
// the replies.
TEST_P(BothPorts, RepliesReachAClientThatClosedItsSide) {
  FrameClient client = Connect();
  client.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"},
                   "last words");
  // Ends only the sending direction. The server sees the end of input while its reply may still be
  // on the way; it must deliver that first and close afterwards.
  client.ShutdownWrite();
  Frame reply = Expect(client);
  EXPECT_EQ(reply.lines(), (Lines{"last words", "与服务器连接成功！"}));
  EXPECT_TRUE(client.WaitClosed(10s));
}

// A reader that takes nothing is closed, for its queue or for the time nothing went out (TLS
// counts what reaches the socket, not what the session took); the sender and another reader
// get every copy meanwhile.
TEST_P(BothPorts, AReaderThatTakesNothingIsClosedAndTheOthersAreServed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds noProgress;
    std::size_t maxQueued;
    std::string why;
  };
  // Each row brings one limit within reach and keeps the other away: one second without progress
  // against the default queue bound, then a queue of 1 MiB against ten seconds. The text is the
  // part of the reported reason that tells which limit acted.
  const Case cases[] = {
      {"no progress", Scaled(1s), limits::kMaxQueuedBytes,
       "it took nothing of its waiting output for "},
      {"the queue bound", Scaled(10s), 1u << 20, "more than 1 MiB waiting to be sent"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer::Options shortened;
    shortened.outputNoProgress = k.noProgress;
    shortened.maxQueuedBytes = k.maxQueued;
    TestServer stalling{WithTls("signed", shortened)};
    ASSERT_EQ(stalling.startError(), "");
    std::vector<FrameClient> c;
    for (std::size_t i = 0; i < 3; ++i) {
      c.push_back(ConnectOver(stalling, GetParam()));
      ASSERT_TRUE(stalling.WaitForConnections(i + 1));
    }
    // The roles follow the order of connection: c[0] reads nothing from here on, c[1] sends and
    // c[2] is the second reader.
    FrameClient& stuck = c[0];
    int size = 128 * 1024;
    // A fixed receive buffer stops the kernel from growing it, so the amount it can swallow for
    // the stuck client is bounded and can be calculated below.
    ASSERT_EQ(::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    RegisterAndLogin(c[1], "sam", "ps");
    ExpectNameList(c[2]);
    // More than the kernels on both sides can hold for the stuck one.
    std::size_t most = 4 << 20;
    {
      // The third number in tcp_wmem is the largest size a send buffer grows to by itself. If the
      // file cannot be opened, the reads leave the preset 4 MiB in place.
      std::size_t low = 0, initial = 0;
      std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
    }
    Lines chat = {"sam", kEveryone};
    for (int i = 0; i < 1000; ++i) chat.push_back(std::string(1000, 'x'));
    // Each chat carries 1,000,000 bytes of text, and Linux doubles the receive buffer asked for,
    // hence 2 * size. With 4 MiB this gives (4194304 + 262144) / 1000000 + 3 = 7 chats. At least 2
    // MB are then left over for the server's own queue, which is more than the 1 MiB bound.
    const std::size_t chats = (most + 2 * size) / 1000000 + 3;
    const std::string closed = "Closed 127.0.0.1:" + std::to_string(stuck.LocalPort()) +
                               ", which did not read what it was sent: " + k.why;
    auto reported = [&] {
      const auto errors = stalling.ReportedErrors();
      // Only the beginning is compared, because the message may go on after the reason, for
      // instance with the time that passed.
      return std::any_of(errors.begin(), errors.end(),
                         [&](const std::string& e) { return e.starts_with(closed); });
    };
    // Both readers take each copy before the next chat goes out, so their own queues stay short
    // and only the stuck client can reach a limit. Sending stops as soon as the close is reported.
    for (std::size_t i = 0; i < chats && !reported(); ++i) {
      SendRequest(c[1], "chat.txt", chat, "chat");
      EXPECT_EQ(ExpectChat(c[1], "chatall.txt", "sam", kEveryone).size(), chat.size());
      EXPECT_EQ(ExpectChat(c[2], "chatall.txt", "sam", kEveryone).size(), chat.size());
    }
    // The limit on time may run out only after the last chat was sent, so the report is waited for
    // separately.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reported() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reported()) << ::testing::PrintToString(stalling.ReportedErrors());
    // The stuck connection is gone from the server's list and the other two remain.
    EXPECT_TRUE(stalling.WaitForConnections(2));
    ExpectNothingElse(c[1]);
    ExpectNothingElse(c[2]);
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, BothPorts, ::testing::Values(Over::kPlain, Over::kTls),
                         [](const auto& info) {
                           // gtest puts this at the end of the test's name and allows only
                           // letters, digits and underscores in it.
                           return std::string(info.param == Over::kPlain ? "Plain" : "Tls");
                         });

// ---- both listeners at once ----

class TlsPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Certs().error(), "");
    ASSERT_EQ(server.startError(), "");
    ASSERT_NE(server.core().tlsPort(), 0);
  }
  // Still served over both ports.
  void ExpectServed() {
    // Both clients are open together, and each heartbeat needs its listener to accept, the
    // handshake to finish where there is one, and the request to be answered.
    FrameClient plain = ConnectOver(server, Over::kPlain);
    FrameClient tls = ConnectOver(server, Over::kTls);
    ExpectNothingElse(plain);
    ExpectNothingElse(tls);
  }

  TestServer server{WithTls("signed")};
};

TEST_F(TlsPort, APlainClientAndATlsClientSeeEachOtherAndChat) {
  FrameClient plain = ConnectOver(server, Over::kPlain);
  ASSERT_TRUE(server.WaitForConnections(1));
  FrameClient tls = ConnectOver(server, Over::kTls);
  ASSERT_TRUE(server.WaitForConnections(2));
  RegisterAndLogin(plain, "paul", "pw-p");
  // The login of one port's client is announced on the other port's connection; reading it here
  // leaves the list after tina's login as the next frame for paul.
  ExpectNameList(tls);
  RegisterAndLogin(tls, "tina", "pw-t");
  const Lines seen = ExpectNameList(plain);
  EXPECT_TRUE(Contains(seen, Entry("paul", plain)));
  EXPECT_TRUE(Contains(seen, Entry("tina", tls))) << ::testing::PrintToString(seen);

  const Lines toTina = {"paul", "tina", "hi over tls"};
  SendRequest(plain, "chat.txt", toTina, "chat");
  EXPECT_EQ(ExpectChat(plain, "chatone.txt", "paul", "tina"), toTina);
  EXPECT_EQ(ExpectChat(tls, "chatone.txt", "paul", "tina"), toTina);
  const Lines toPaul = {"tina", "paul", "hi in clear"};
  SendRequest(tls, "chat.txt", toPaul, "chat");
  EXPECT_EQ(ExpectChat(tls, "chatone.txt", "tina", "paul"), toPaul);
  EXPECT_EQ(ExpectChat(plain, "chatone.txt", "tina", "paul"), toPaul);
  ExpectNothingElse(plain);
  ExpectNothingElse(tls);
}

TEST_F(TlsPort, AHandshakeThatNeverComesIsClosedAfterItsTimeAndLogged) {
  TempFolder logs;
  // Opened before the connection is made, so that the failure has somewhere to go, and closed
  // before the file is read.
  OpenEventLog(logs / "events.log");
  // A bare TCP connection that sends nothing, so only the handshake time set in WithTls can end
  // it. The 30 s below merely bound the test.
  Fd silent = ConnectRaw(server.core().tlsPort());
  ASSERT_TRUE(silent.valid());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The log names the peer by its port, so the socket's own port is needed to find the right line.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_TRUE(ClosedWithin(silent.get(), 30s));
  EXPECT_EQ(server.ConnectionCount(), 0u);  // it never became a client
  ExpectServed();
  CloseEventLog();
  const std::string log = logs.Read("events.log");
  const std::string line = "TLS handshake failed 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                           ": not finished within ";
  EXPECT_NE(log.find(line), npos) << log;
  // A failed handshake goes to the event log only and is not among the errors reported to the
  // operator.
  EXPECT_EQ(server.ReportedErrors(), std::vector<std::string>{});
}

TEST_F(TlsPort, APlainClientOnTheTlsPortIsClosedAndNothingElseIsHarmed) {
  TempFolder logs;
  OpenEventLog(logs / "events.log");
  FrameClient plain = FrameClient::Connect("127.0.0.1", server.core().tlsPort());
  // Taken while the connection is still open, for the search in the log after the server has
  // closed it.
  const uint16_t port = plain.LocalPort();
  // A heartbeat header arrives where the server expects the start of a handshake, so the handshake
  // fails at once. The test looks only for the log line's beginning and leaves the reason open.
  plain.SendFrame({.fileName = "xintiao.txt", .from = "c", .to = "server", .kind = "xintiao"}, "");
  EXPECT_TRUE(plain.WaitClosed(10s));
  ExpectServed();
  CloseEventLog();
  EXPECT_NE(logs.Read("events.log").find("TLS handshake failed 127.0.0.1:" + std::to_string(port) + ": "),
            npos);
}

TEST_F(TlsPort, ATlsClientOnThePlainPortIsRefusedAndNothingElseIsHarmed) {
  const TlsSettings settings{Certs().Ca(), nullptr};
  ConnectPlan plan;
  plan.host = "127.0.0.1";
  plan.port = server.port();
  plan.timeout = 5s;
  plan.tls = &settings;
  EXPECT_THROW(FrameClient::Connect(plan), Error);
  ExpectServed();
  // The client has gone: so has its connection.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server notices a closed client in its own time, and the two clients of ExpectServed have
  // to disappear too, so the count is polled instead of read once.
  while (server.ConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

// The certificate file may hold the chain: the server's certificate, then its issuers.
TEST(TlsChain, AChainFileIsServedAndTheClientVerifiesThroughIt) {
  ASSERT_EQ(Certs().error(), "");
  TempFolder folder;
  folder.Write("chain.pem",
               harness::ReadFile(Certs().Cert("signed")) + harness::ReadFile(Certs().Ca()));
  TestServer::Options options;
  const std::string chainFile = (folder / "chain.pem").string();
  // Set directly instead of through WithTls, because the certificate path is not one of those
  // Certs() names. The path is captured by value, and the folder is declared before the server, so
  // the file outlives it.
  options.configure = [chainFile](ServerConfig& config) {
    config.tls = LoadTlsServerContext(chainFile, Certs().Key("signed"));
    config.tlsPort = 0;
  };
  TestServer server{options};
  ASSERT_EQ(server.startError(), "");
  FrameClient client = ConnectOver(server, Over::kTls);
  ExpectNothingElse(client);
}

// A stop does not wait for handshakes that are still to come.
TEST_F(TlsPort, AStopEndsConnectionsThatAreStillInTheirHandshake) {
  Fd silent = ConnectRaw(server.core().tlsPort());
  ASSERT_TRUE(silent.valid());
  // A finished session next to the unfinished handshake, so that Stop has to end both kinds.
  FrameClient tls = ConnectOver(server, Over::kTls);
  ExpectNothingElse(tls);
  server.Stop();  // a hang here is the fault
  EXPECT_TRUE(ClosedWithin(silent.get(), 10s));
  EXPECT_TRUE(tls.WaitClosed(10s));
}

// A client may renew the keys at any time and ask the server to renew its own (TLS 1.3):
// the session goes on.
TEST_F(TlsPort, KeyUpdatesBothWaysLeaveTheSessionWorking) {
  Fd fd = ConnectRaw(server.core().tlsPort());
  ASSERT_TRUE(fd.valid());
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  // Key updates exist only from TLS 1.3 on; with an older version SSL_key_update would fail.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), Certs().Ca().c_str(), nullptr), 1);
  // An OpenSSL client context verifies nothing by default; with this the handshake succeeds only
  // if the certificate leads to the CA loaded above.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  // SSL_set_fd does not take the descriptor over: Fd still closes it, and being declared first it
  // does so after the session is freed.
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string heartbeat = "xintiao.txt|4|c|server|xintiao\r\nping";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // This only schedules the update; the message goes out with the SSL_write that follows.
    // REQUESTED asks the server to renew its sending keys as well, so both directions change in
    // each round.
    ASSERT_EQ(SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_write(ssl.get(), heartbeat.data(), static_cast<int>(heartbeat.size())),
              static_cast<int>(heartbeat.size()));
    std::string reply;
    char buffer[4096];
    // A reply may be spread over several records, so reading goes on until the server's own last
    // line. SSL_read deals with the server's key update itself and returns only application data.
    while (reply.find("与服务器连接成功！") == npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << reply;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(reply.starts_with("xintiaos.txt|")) << reply;
  }
  ExpectServed();
}

// The same while the server's socket is full: the answer to the key update waits for room,
// and the connection goes on once the client reads again.
TEST_F(TlsPort, AKeyUpdateWhileTheServersOutputWaitsIsAnsweredOnceThereIsRoom) {
  Fd fd = ConnectRaw(server.core().tlsPort(), 64 * 1024);
  ASSERT_TRUE(fd.valid());
  // A read that gets nothing for 20 s gives up, SSL_read then returns no bytes, and the ASSERT_GT
  // in the read loop fails.
  timeval guard{20, 0};  // a hang fails the test instead
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  // queued() looks at the first connection in the server's list, which is there only once the
  // server has counted this client.
  ASSERT_TRUE(server.WaitForConnections(1));
  auto queued = [&] {
    // The server's threads change the list, so it is read under their lock. The lock is held for
    // one look only, which lets the server go on between calls.
    MutexLock lock(server.state().StateLock);
    return dynamic_cast<SocketConnection&>(server.state().Connections->At(0)).QueuedBytes();
  };
  // Replies of 100 KB until the kernel holds what it can and the rest waits in the server.
  const std::string body(100000, 'x');
  const std::string big = "xintiao.txt|" + std::to_string(body.size()) + "|c|server|xintiao\r\n" + body;
  int sent = 0;
  // The client reads nothing in this loop, so the replies fill the kernel's buffers first and then
  // wait in the server. It stops at the first byte seen waiting, or after 200 requests, about 20
  // MB.
  for (; sent < 200 && queued() == 0; ++sent) {
    ASSERT_EQ(SSL_write(ssl.get(), big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    std::this_thread::sleep_for(20ms);  // the server's time to answer
  }
  ASSERT_GT(queued(), 0u) << "the server's output never waited";
  // The update travels with the next write, the small request below, and so reaches the server
  // while its output is waiting.
  ASSERT_EQ(SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
  const std::string last = "xintiao.txt|4|c|server|xintiao\r\nlast";
  ASSERT_EQ(SSL_write(ssl.get(), last.data(), static_cast<int>(last.size())), static_cast<int>(last.size()));
  std::this_thread::sleep_for(200ms);  // the server reads the key update with its socket full
  std::string replies;
  // Draining the earlier replies is what makes room for the waiting output. The three bytes in the
  // search are the UTF-8 byte order mark that opens a reply's lines; the other bodies are all x,
  // so only the last reply can match.
  char buffer[65536];
  // The last reply: its lines begin with the one the heartbeat carried.
  while (replies.find("\xEF\xBB\xBFlast\r\n") == npos) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "closed after " << replies.size() << " bytes of " << sent << " replies";
    replies.append(buffer, static_cast<std::size_t>(n));
  }
  ExpectServed();
}

// ---- the client's checks against the server's own TLS port ----

std::vector<std::string> At(uint16_t port, std::vector<std::string> args) {
  std::vector<std::string> all{"--host", "127.0.0.1", "--port", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(TlsClientChecks, TheClientRefusesAWrongHostAnUnknownIssuerAndAChangedCertificate) {
  ASSERT_EQ(Certs().error(), "");
  TempFolder config;
  // All client runs share this configuration folder, so what --accept-new accepts in the last case
  // is still known in the run after the change. It also keeps the user's real settings out of the
  // test.
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config.path().string()};
  TestServer elsewhere{WithTls("elsewhere")};
  TestServer self{WithTls("self")};
  TestServer signedBy{WithTls("signed")};
  // Kept in a variable because another server has to take over the same port after this one has
  // stopped.
  const uint16_t changedPort = self.core().tlsPort();
  const std::string address = "127.0.0.1:" + std::to_string(changedPort);
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::string> args;
    int exitCode;
    std::string text;
  };
  // The "self" server appears twice: refused when judged by the CA, accepted when the client may
  // trust a first contact. That row comes last and leaves behind the fingerprint that the changed
  // certificate is compared with.
  const Case cases[] = {
      {"signed by the CA given", signedBy.core().tlsPort(), {"--ca", Certs().Ca(), "ping"}, 0,
       "pong in "},
      {"wrong host", elsewhere.core().tlsPort(), {"--ca", Certs().Ca(), "ping"}, 3,
       "wrong host: the certificate of 127.0.0.1:" + std::to_string(elsewhere.core().tlsPort()) +
           " is for elsewhere.example, not for 127.0.0.1: refused"},
      {"unknown issuer", self.core().tlsPort(), {"--ca", Certs().Ca(), "ping"}, 3,
       "unknown issuer: the certificate of 127.0.0.1:" + std::to_string(self.core().tlsPort())},
      {"accepted on first use", changedPort, {"--tls", "--accept-new", "ping"}, 0, "pong in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunClient(At(c.port, c.args), "", env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // A successful run writes its result to standard output; a refusal is explained on standard
    // error.
    EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), npos) << r.out << r.err;
  }
  // The same address now serves another certificate.
  self.Stop();
  TestServer::Options other = WithTls("other");
  auto configure = other.configure;
  // The earlier function is copied and called first, because it sets tlsPort to 0; the fixed port
  // must be written after it or it would be lost.
  other.configure = [configure, changedPort](ServerConfig& config) {
    configure(config);
    config.tlsPort = changedPort;
  };
  TestServer changed{other};
  ASSERT_EQ(changed.startError(), "");
  // Without --accept-new and without a CA the client has only the remembered fingerprint to go by.
  // The message must name both the old and the new one.
  RunResult r = RunClient(At(changedPort, {"--tls", "ping"}), "", env);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find(address + " has CHANGED since it was accepted: its SHA-256 fingerprint was " +
                       Certs().Fingerprint("self") + " and is now " + Certs().Fingerprint("other")),
            npos)
      << r.err;
}

// ---- unusable certificate files, as the operator sees them ----

struct BinaryRun {
  int status = -1;
  std::string out;
  std::string err;
};

BinaryRun RunServer(std::vector<std::string> args, const std::filesystem::path& cwd) {
  // A folder apart from the server's own, so the captured streams do not mix with the files a test
  // looks for there. They are read only after the wait.
  TempFolder streams;
  args.insert(args.begin(), FRAMECHAT_SERVER_BINARY);
  harness::ChildProcess server({.argv = std::move(args),
                                .folder = cwd,
                                .output = streams / "out",
                                .errors = streams / "err",
                                .environment = {"DISPLAY", "WAYLAND_DISPLAY"}});
  BinaryRun run;
  run.status = server.Wait(30s);
  // ASSERT macros work only in functions that return nothing, so the failure is added by hand and
  // the status of -1 goes on to the caller.
  if (run.status == -1) ADD_FAILURE() << "the server kept running";
  run.out = streams.Read("out");
  run.err = streams.Read("err");
  return run;
}

TEST(TlsCertificateFiles, AnUnusableCertificateOrKeyIsOneLineAndExitTwoWithNothingBound) {
  ASSERT_EQ(Certs().error(), "");
  TempFolder folder;
  folder.Write("garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string text;
  };
  // Each text is the start of the expected line and stops where the wording varies, such as a
  // system error or a date. In the row with the other key both files are good by themselves and
  // fail only as a pair.
  const Case cases[] = {
      {"missing certificate", (folder / "none.pem").string(), Certs().Key("signed"),
       "--tls-cert " + (folder / "none.pem").string() + ": cannot be read: "},
      {"no certificate in the file", (folder / "garbage.pem").string(), Certs().Key("signed"),
       "--tls-cert " + (folder / "garbage.pem").string() + ": no PEM certificate in it"},
      {"no key in the file", Certs().Cert("signed"), (folder / "garbage.pem").string(),
       "--tls-key " + (folder / "garbage.pem").string() + ": no PEM private key in it"},
      {"key of another certificate", Certs().Cert("signed"), Certs().Key("self"),
       "--tls-key " + Certs().Key("self") + " does not match the certificate in " +
           Certs().Cert("signed")},
      {"expired", Certs().Cert("expired"), Certs().Key("expired"),
       "--tls-cert " + Certs().Cert("expired") + ": the certificate expired on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BinaryRun run = RunServer({"--folder", folder.path().string(), "--port", "0", "--tls-port",
                                     "0", "--tls-cert", c.cert, "--tls-key", c.key, "--log",
                                     (folder / "events.log").string()},
                                    folder.path());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("framechat-server: " + c.text)) << run.err;
    // The folder is shared by all cases, so a log left by any of them would be noticed here.
    EXPECT_FALSE(folder.Exists("events.log"));  // it stopped before it opened its log
  }
}

// ---- what crosses the wire ----

// Passes one connection on to 127.0.0.1:target and keeps every byte that goes either way.
class Recorder {
 public:
  // After any failure port_ stays 0 and no thread is started; the test asserts on port() before it
  // connects.
  explicit Recorder(uint16_t target) : target_(target) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port asks for a free port, and getsockname writes the one chosen back into
    // address. Once listen has succeeded a client can connect, even before the thread accepts.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started in the constructor's body, when all members exist: Relay uses the mutex and the
    // strings, which are declared after the thread.
    thread_ = std::thread([this] { Relay(); });
  }
  ~Recorder() {
    // Relay looks at the flag again after at most 50 ms in poll. The join comes before the members
    // are destroyed, so the thread never works on dead ones.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // Every byte so far, both ways one after the other.
  std::string Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The separator keeps a search from matching across the point where the two directions meet.
    return toServer_ + "\n----\n" + toClient_;
  }

 private:
  void Relay() {
    pollfd wait{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&wait, 1, 50) <= 0) {
    }
    if (stop_) return;
    Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Fd server = ConnectRaw(target_);
    if (!client.valid() || !server.valid()) return;
    char buffer[65536];
    while (!stop_) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors count as well, so that recv is called and reports the end; otherwise
        // poll would return at once over and over.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        // The end of either side ends the whole relay, and leaving the function closes both
        // sockets.
        if (n <= 0) return;
        {
          // Bytes are recorded before they are passed on, so whatever the client has received is
          // already in Seen() when the test asks.
          std::lock_guard<std::mutex> lock(mutex_);
          (i == 0 ? toServer_ : toClient_).append(buffer, static_cast<std::size_t>(n));
        }
        const int to = i == 0 ? server.get() : client.get();
        for (ssize_t sent = 0; sent < n;) {
          // send may take only a part, so the rest is offered again from where it stopped.
          // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that would end the
          // test process.
          const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) return;
          sent += m;
        }
      }
    }
  }

  uint16_t target_;
  Fd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the two strings, which the relay thread appends to while the test's thread may read
  // them.
  std::mutex mutex_;
  std::string toServer_;
  std::string toClient_;
};

TEST(TlsCapture, NoPasswordAndNoMessageTextCrossTheWireInClear) {
  ASSERT_EQ(Certs().error(), "");
  const std::string password = "correct-horse-battery";
  const std::string text = "the eagle lands at noon";
  for (Over over : {Over::kPlain, Over::kTls}) {
    SCOPED_TRACE(over == Over::kPlain ? "plain" : "TLS");
    // A server of its own each time: the other's close pushes no name list here.
    TestServer server{WithTls("signed")};
    Recorder recorder(over == Over::kPlain ? server.port() : server.core().tlsPort());
    ASSERT_NE(recorder.port(), 0);
    FrameClient client;
    if (over == Over::kPlain) {
      client = FrameClient::Connect("127.0.0.1", recorder.port());
    } else {
      const TlsSettings settings{Certs().Ca(), nullptr};
      ConnectPlan plan;
      plan.host = "127.0.0.1";
      plan.port = recorder.port();
      plan.timeout = 10s;
      plan.tls = &settings;
      client = FrameClient::Connect(plan);
    }
    const std::string name = over == Over::kPlain ? "pia" : "tom";
    RegisterAndLogin(client, name, password);
    const Lines chat = {name, name, text};
    SendRequest(client, "chat.txt", chat, "chat");
    // Once this reply is here, the password and the text have passed the recorder, the text in
    // both directions.
    EXPECT_EQ(ExpectChat(client, "chatsame.txt", name, name), chat);
    client.Close();
    const std::string seen = recorder.Seen();
    // The check finds both in a plain session: over TLS it looks at real traffic.
    const bool clear = over == Over::kPlain;
    EXPECT_EQ(seen.find(password) != npos, clear);
    EXPECT_EQ(seen.find(text) != npos, clear);
    // The protocol's own header is checked too: over TLS not even a reply's file name may be
    // readable.
    EXPECT_EQ(seen.find("chatsame") != npos, clear);
    EXPECT_GT(seen.size(), 400u);
  }
}

}  // namespace
}  // namespace framechat::testsupport
