// The real client binary against a server that sends what the real one never does: the client
// says what happened in words and ends in order, never with a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/client_process.h"
#include "tests/client/fake_server.h"
#include "tests/support/temp_folder.h"

namespace framechat::testsupport {
namespace {

std::string Chat(const std::string& text) {
  const std::string body = "\xEF\xBB\xBFsrv\r\n所有人\r\n" + text + "\r\n";
  return "chatall.txt|" + std::to_string(body.size()) + "|srv|所有人|chat\r\n" + body;
}

struct Case {
  const char* name;
  std::string head;    // what the faulty server sends,
  std::size_t filler;  // then this many bytes "z",
  std::string tail;    // then this
  bool hangUp;         // and then it closes, or waits for the client to close
  int exitCode;        // of "listen --count 2"
  std::string output;  // expected in what the client prints, standard error included
};

class ClientFacesAFaultyServer : public ::testing::TestWithParam<Case> {};

TEST_P(ClientFacesAFaultyServer, SaysWhatHappenedAndEndsInOrder) {
  const Case& c = GetParam();
  FakeServer server([&](int fd) {
    FakeServer::SendAll(fd, c.head);
    FakeServer::SendAll(fd, std::string(c.filler, 'z'));
    FakeServer::SendAll(fd, c.tail);
    if (!c.hangUp) FakeServer::WaitForClose(fd);
  });
  ClientProcess client({"--port", std::to_string(server.port()), "listen", "--count", "2"},
                       ClientProcess::Mode::kPipes);
  EXPECT_TRUE(client.WaitFor(c.output)) << client.output();
  // Nothing the server says may reach the terminal as a control sequence.
  EXPECT_EQ(client.output().find('\x1b'), std::string::npos);
  EXPECT_EQ(client.Wait(), c.exitCode) << client.output();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ClientFacesAFaultyServer,
    ::testing::Values(
        Case{"unknown_kind", "odd.txt|3|server|client|wibble\r\nabc", 0, Chat("after"), false, 0,
             "[ignored a frame of unknown kind \"wibble\" (file \"odd.txt\", 3 bytes)]\n"
             "[srv -> everyone] after\n"},
        Case{"body_over_the_limit", "huge.txt|67108865|server|client|chat\r\n", 67108865,
             Chat("after"), false, 0,
             "[skipped a frame of kind \"chat\" (file \"huge.txt\"): its 67108865 bytes are more "
             "than the client takes]\n[srv -> everyone] after\n"},
        Case{"body_cut_short", "huge.txt|2147483647|server|client|chat\r\n", 1000, "", true, 3,
             "the server closed the connection"},
        Case{"no_byte_count", "just a line\r\n", 0, "", false, 3,
             "does not speak framechat: it sent something that is no frame"},
        Case{"negative_byte_count", "a.txt|-5|server|client|chat\r\n", 0, "", false, 3,
             "does not speak framechat: it sent something that is no frame"},
        Case{"byte_count_too_big", "a.txt|3000000000|server|client|chat\r\n", 0, "", false, 3,
             "is not a valid integer value"},
        Case{"endless_header", "", 20000, "", false, 3, "Max line length exceeded."},
        Case{"escape_sequences", Chat("\x1b[2J\x1b]0;owned\x07"), 0, Chat("x"), false, 0,
             "[srv -> everyone] \xEF\xBF\xBD[2J\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\n"},
        Case{"not_utf8", Chat("caf\xE9"), 0, Chat("x"), false, 0,
             "[srv -> everyone] caf\xEF\xBF\xBD\n"},
        Case{"closed_at_once", "", 0, "", true, 3,
             "the server closed the connection before sending anything (is it a TLS port? then "
             "add --tls)"},
        // What a TLS port sends a client that speaks no TLS: an alert record.
        Case{"tls_alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), 0, "", false, 3,
             "the server answered in TLS, not in plain frames: connect with --tls"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ClientFacesASilentServer, AOneShotCommandGivesUpAtItsTimeoutWhileConnecting) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  RunResult r = RunClient({"--port", std::to_string(silent.port()), "--timeout", "1", "ping"});
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find("no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 1 s"),
            std::string::npos)
      << r.err;
}

TEST(ClientFacesASilentServer, TheInteractiveClientGivesUpConnectingAtItsTimeout) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  ClientProcess client({"--port", std::to_string(silent.port()), "--timeout", "1"},
                       ClientProcess::Mode::kTerminal);
  EXPECT_TRUE(client.WaitFor("framechat: no answer from 127.0.0.1:" +
                             std::to_string(silent.port()) + " in time (connection timed out)"))
      << client.output();
  EXPECT_EQ(client.Wait(), 3);
}

// A name that resolves to nothing (".invalid" never does) is told in words, within the
// timeout, by the interactive client and a one-shot command alike.
TEST(ClientFacesNoServer, AHostThatCannotBeFoundIsToldInWords) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, std::vector<std::string>{"ping"}}) {
    SCOPED_TRACE(command.empty() ? "interactive" : "one-shot");
    std::vector<std::string> args{"--host", "no-such-host.invalid", "--timeout", "3"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = RunClient(args);
    EXPECT_EQ(r.exitCode, 3);
    const bool told =
        r.err.find("framechat: cannot find the host no-such-host.invalid (") != std::string::npos ||
        r.err.find(
            "framechat: no answer from the name service about no-such-host.invalid "
            "within 3 s") != std::string::npos;
    EXPECT_TRUE(told) << r.err;
  }
}

// A server that goes away in the middle of an upload: the user reads that it closed the
// connection, not the system's word for a failed write.
TEST(ClientFacesAServerThatLeaves, AnUploadCutShortSaysTheServerClosedTheConnection) {
  TempFolder local;
  local.Write("big.bin", std::string(8 << 20, 'x'));
  FakeServer server([](int fd) {
    char buffer[4096];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  RunResult r =
      RunClient({"--port", std::to_string(server.port()), "send", (local / "big.bin").string()});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("the server closed the connection"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Broken pipe"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reset by peer"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace framechat::testsupport
