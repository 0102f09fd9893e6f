// The client over TLS: the real client binary, the real server behind a TLS terminator with
// test certificates, and the user's config folder in a temporary folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/client/client_process.h"
#include "tests/client/fake_server.h"
#include "tests/client/tls_terminator.h"
#include "tests/support/test_server.h"

namespace framechat::testsupport {
namespace {

using Mode = ClientProcess::Mode;
constexpr auto npos = std::string::npos;

// Googletest builds a new fixture for each test, so each one starts with new certificates, an
// empty server and a config folder without known servers. Terminators are locals of the tests and
// are therefore destroyed before the server they lead to.
class ClientOverTls : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so a missing openssl shows up as its own error
  // and not as a puzzling refusal by the client.
  void SetUp() override { ASSERT_EQ(certs_.error(), ""); }

  std::vector<std::string> At(uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> all{"--host", "127.0.0.1", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Points the client's config folder at config_, so a run neither reads nor changes the known
  // servers of the person running the tests.
  std::vector<std::string> Env() const { return {"XDG_CONFIG_HOME=" + config_.path().string()}; }
  std::string KnownServers() const { return config_.Read("framechat/known_servers"); }

  TestCertificates certs_;
  TestServer server_;
  TempFolder config_;
};

// Each refusal in words, and no certificate kept for any of them.
TEST_F(ClientOverTls, ChecksTheIssuerTheHostAndTheDatesAndSaysWhatIsWrong) {
  // All four terminators lead to the same plain server, so the certificate is the only thing that
  // differs between their cases.
  TlsTerminator signedBy(certs_.Cert("signed"), certs_.Key("signed"), server_.port());
  TlsTerminator expired(certs_.Cert("expired"), certs_.Key("expired"), server_.port());
  TlsTerminator elsewhere(certs_.Cert("elsewhere"), certs_.Key("elsewhere"), server_.port());
  TlsTerminator self(certs_.Cert("self"), certs_.Key("self"), server_.port());
  // Greets with bytes that are not TLS and then keeps the connection open, so the client has to
  // judge by what it received and not by a close.
  FakeServer banner([](int fd) {
    FakeServer::SendAll(fd, "SSH-2.0-not-framechat\r\n");
    FakeServer::WaitForClose(fd);
  });
  for (uint16_t p : {signedBy.port(), expired.port(), elsewhere.port(), self.port()}) {
    ASSERT_NE(p, 0) << "socat did not start";
  }
  const std::string ca = certs_.Ca();
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // in standard output (exit 0) or standard error
  };
  // --ca turns TLS on by itself, without --tls. The last three cases mismatch the protocol instead
  // of the certificate: TLS to a plain port, TLS to a server of another kind, and a plain client
  // on a TLS port, which gets a hint to add --tls.
  const Case cases[] = {
      {"signed by the CA given", signedBy.port(), {"--ca", ca, "ping"}, 0, "pong in "},
      {"expired",
       expired.port(),
       {"--ca", ca, "ping"},
       3,
       "framechat: the certificate of 127.0.0.1:" + std::to_string(expired.port()) +
           " expired on "},
      {"wrong host",
       elsewhere.port(),
       {"--ca", ca, "ping"},
       3,
       "framechat: wrong host: the certificate of 127.0.0.1:" + std::to_string(elsewhere.port()) +
           " is for elsewhere.example, not for 127.0.0.1: refused"},
      {"unknown issuer",
       self.port(),
       {"--ca", ca, "ping"},
       3,
       "framechat: unknown issuer: the certificate of 127.0.0.1:" + std::to_string(self.port()) +
           " is not signed by the authority in"},
      {"the plain server's port", server_.port(), {"--tls", "ping"}, 3, "not speak TLS"},
      {"not TLS at all",
       banner.port(),
       {"--tls", "ping"},
       3,
       "framechat: 127.0.0.1:" + std::to_string(banner.port()) + " does not speak TLS"},
      {"a plain client on a TLS port",
       signedBy.port(),
       {"ping"},
       3,
       "(is it a TLS port? then add --tls)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunClient(At(c.port, c.args), "", Env());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // A successful run is searched in standard output and a refused one in standard error, so a
    // message on the wrong stream fails the case.
    EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), npos) << r.out << r.err;
  }
  // Checked after all the cases, so it covers the successful run too: a certificate vouched for by
  // the given CA is not written down either.
  EXPECT_EQ(KnownServers(), "<missing>");
}

// First contact shows the fingerprint and keeps it once accepted; a changed certificate on the
// same address is refused with both fingerprints and how to accept it.
TEST_F(ClientOverTls, TrustOnFirstUseKeepsTheFingerprintAndRefusesAChangedOne) {
  // Declared outside the block because the second terminator must come up on the same port.
  // Servers are known by host and port, so on another port it would count as new and not as
  // changed.
  uint16_t port = 0;
  const std::string self = certs_.Fingerprint("self");
  ASSERT_FALSE(self.empty());
  {
    // Lives only inside this block: its destructor ends socat and frees the port before the
    // terminator with the other certificate needs it.
    TlsTerminator tls(certs_.Cert("self"), certs_.Key("self"), server_.port());
    port = tls.port();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    // Declined: nothing kept, no connection.
    ClientProcess no(At(port, {"--tls"}), Mode::kTerminal, Env());
    ASSERT_TRUE(no.WaitFor(address + " is new to this client"));
    ASSERT_TRUE(no.WaitFor("SHA-256 fingerprint: " + self));
    // The answer is typed only after the question has appeared, and the fingerprint has to be on
    // the screen before it.
    ASSERT_TRUE(no.WaitFor("? (yes/no): "));
    no.Type("no\r");
    EXPECT_EQ(no.Wait(), 3);
    EXPECT_NE(no.output().find("was not accepted"), npos) << no.output();
    EXPECT_EQ(KnownServers(), "<missing>");

    // A one-shot command never asks: it refuses, and says how to accept.
    RunResult refused = RunClient(At(port, {"--tls", "ping"}), "", Env());
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("SHA-256 fingerprint: " + self), npos) << refused.err;
    EXPECT_NE(refused.err.find("run again with --accept-new"), npos) << refused.err;
    EXPECT_EQ(KnownServers(), "<missing>");

    ClientProcess yes(At(port, {"--tls"}), Mode::kTerminal, Env());
    ASSERT_TRUE(yes.WaitFor("SHA-256 fingerprint: " + self));
    ASSERT_TRUE(yes.WaitFor("? (yes/no): "));
    yes.Type("yes\r");
    ASSERT_TRUE(yes.WaitFor("connected to " + address + " (TLS)"));
    yes.Type("/ping\r");
    EXPECT_TRUE(yes.WaitFor("; the server says: 与服务器连接成功！"));
    yes.Type("/quit\r");
    EXPECT_EQ(yes.Wait(), 0) << yes.output();
    // An entry is the address, a space and the fingerprint on a line of its own, with the
    // fingerprint spelled exactly as openssl prints it.
    EXPECT_NE(KnownServers().find(address + " " + self + "\n"), npos) << KnownServers();

    // Known now: no question, no --accept-new needed.
    RunResult known = RunClient(At(port, {"--tls", "ping"}), "", Env());
    EXPECT_EQ(known.exitCode, 0) << known.err;
    // Empty standard error shows that a known server brings no notice on later runs.
    EXPECT_EQ(known.err, "");
  }
  TlsTerminator changed(certs_.Cert("other"), certs_.Key("other"), server_.port(), port);
  ASSERT_EQ(changed.port(), port);
  // Taken before the refused runs and compared at the end, so none of them may replace the stored
  // fingerprint or add a second entry.
  const std::string kept = KnownServers();
  for (bool acceptNew : {false, true}) {
    SCOPED_TRACE(acceptNew ? "with --accept-new" : "without");
    std::vector<std::string> args{"--tls", "ping"};
    if (acceptNew) args.insert(args.begin(), "--accept-new");  // only for servers not known
    RunResult r = RunClient(At(port, args), "", Env());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("has CHANGED since it was accepted: its SHA-256 fingerprint was " + self +
                         " and is now " + certs_.Fingerprint("other")),
              npos)
        << r.err;
    EXPECT_NE(r.err.find("delete line 2 (127.0.0.1:" + std::to_string(port) + ") of \"" +
                         (config_ / "framechat/known_servers").string() + "\""),
              npos)
        << r.err;
  }
  // Nothing is typed here: for a changed certificate the interactive client must end by itself
  // with exit code 3, without offering the yes/no question.
  ClientProcess interactive(At(port, {"--tls"}), Mode::kTerminal, Env());
  EXPECT_TRUE(interactive.WaitFor("has CHANGED since it was accepted"));
  EXPECT_EQ(interactive.Wait(), 3);
  EXPECT_EQ(KnownServers(), kept);
}

// --accept-new stands in for the yes of the interactive question. The fingerprint is still
// reported, on standard error, which keeps it apart from the command's own output.
TEST_F(ClientOverTls, AcceptNewKeepsANewServerForOneShotCommands) {
  TlsTerminator tls(certs_.Cert("self"), certs_.Key("self"), server_.port());
  ASSERT_NE(tls.port(), 0);
  RunResult r = RunClient(At(tls.port(), {"--tls", "--accept-new", "who"}), "", Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("framechat: accepted the certificate of 127.0.0.1:" +
                       std::to_string(tls.port()) + " (SHA-256 " + certs_.Fingerprint("self")),
            npos)
      << r.err;
  EXPECT_NE(KnownServers().find(certs_.Fingerprint("self")), npos);
}

// The same frames inside TLS: a TLS client and a plain one chat with each other.
TEST_F(ClientOverTls, ATlsClientAndAPlainClientSeeEachOther) {
  TlsTerminator tls(certs_.Cert("signed"), certs_.Key("signed"), server_.port());
  ASSERT_NE(tls.port(), 0);
  // Both accounts are registered through the plain port. Tina can log in over TLS later because
  // the terminator leads to the same server and so to the same accounts.
  ASSERT_EQ(
      RunClient(At(server_.port(), {"register", "tina", "--password-stdin"}), "pw-t\n").exitCode,
      0);
  ASSERT_EQ(
      RunClient(At(server_.port(), {"register", "paul", "--password-stdin"}), "pw-p\n").exitCode,
      0);
  // Pipes and not a terminal, since --password-stdin reads the password from standard input.
  ClientProcess paul(At(server_.port(), {"listen", "--as", "paul", "--password-stdin"}),
                     Mode::kPipes);
  paul.Type("pw-p\n");
  // Paul's connection has to be counted before tina starts, because the test goes on to expect her
  // name in his output.
  ASSERT_TRUE(server_.WaitForConnections(1));
  ClientProcess tina(At(tls.port(), {"--ca", certs_.Ca()}), Mode::kTerminal, Env());
  ASSERT_TRUE(tina.WaitFor("framechat> "));
  tina.Type("/login tina\r");
  ASSERT_TRUE(tina.WaitFor("password for tina: "));
  tina.Type("pw-t\r");
  ASSERT_TRUE(tina.WaitFor("tina> "));
  ASSERT_TRUE(paul.WaitFor("tina"));  // the name list pushed at her login
  tina.Type("/msg paul over TLS\r");
  EXPECT_TRUE(paul.WaitFor("[tina -> paul] over TLS"));
  // The answer comes from a separate one-shot connection that logs in as paul. It runs only after
  // the listening client has shown tina's message, so the two directions are checked one after the
  // other.
  RunResult said = RunClient(
      At(server_.port(), {"msg", "--as", "paul", "--password-stdin", "tina", "plain back"}),
      "pw-p\n");
  EXPECT_EQ(said.exitCode, 0) << said.err;
  EXPECT_TRUE(tina.WaitFor("[paul -> tina] plain back"));
  tina.Type("/quit\r");
  EXPECT_EQ(tina.Wait(), 0) << tina.output();
}

// Reconnecting goes through the same checks: the TLS port comes back and the session logs in
// again over TLS.
TEST_F(ClientOverTls, ASessionReconnectsOverTlsAndLogsInAgain) {
  // Held by a pointer so that it can be destroyed and built again while the client keeps running.
  auto tls =
      std::make_unique<TlsTerminator>(certs_.Cert("signed"), certs_.Key("signed"), server_.port());
  const uint16_t port = tls->port();
  ASSERT_NE(port, 0);
  ClientProcess rita(At(port, {"--ca", certs_.Ca()}), Mode::kTerminal, Env());
  ASSERT_TRUE(rita.WaitFor("framechat> "));
  rita.Type("/register rita\r");
  ASSERT_TRUE(rita.WaitFor("password for rita: "));
  rita.Type("pw-r\r");
  ASSERT_TRUE(rita.WaitFor("the same password again: "));
  rita.Type("pw-r\r");
  ASSERT_TRUE(rita.WaitFor("rita> "));
  // Ends socat and the child that carries rita's connection. The server behind it keeps running,
  // so her account is still there when the port returns.
  tls.reset();
  // Waiting for the offline prompt makes sure that the client has noticed the loss before the port
  // comes back.
  ASSERT_TRUE(rita.WaitFor("(offline, reconnecting; Ctrl-C stops) rita> "));
  // The same port, because the client retries the address it was started with, and the same
  // certificate, so that the check against the CA passes again.
  tls = std::make_unique<TlsTerminator>(certs_.Cert("signed"), certs_.Key("signed"), server_.port(),
                                        port);
  ASSERT_EQ(tls->port(), port);
  // No password is typed after the break: the session has to log in again with what it was given
  // at registration.
  EXPECT_TRUE(rita.WaitFor("logged in again as rita"));
  // A message to herself passes through the server and back, which shows that the new connection
  // carries traffic in both directions under her name.
  rita.Type("/self still here\r");
  EXPECT_TRUE(rita.WaitFor("[rita -> rita] still here"));
  rita.Type("/quit\r");
  EXPECT_EQ(rita.Wait(), 0) << rita.output();
}

}  // namespace
}  // namespace framechat::testsupport
