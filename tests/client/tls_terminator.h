#pragma once

#include <cstdint>
#include <string>

#include "harness/child_process.h"
#include "tests/support/temp_folder.h"

// TLS in front of a plain server for the client's tests: socat ends TLS on a loopback port
// and passes the bytes on to the server's plain port, with certificates made here by the
// openssl command. The tests only need a TLS port that leads to a server; once the server has
// its own, they can point at that instead.
namespace framechat::testsupport {

// The certificates the tests use, in a temporary folder: a test CA and, as NAME.pem with
// NAME.key, "signed" (by the CA, for 127.0.0.1), "expired" (the same, valid until yesterday),
// "elsewhere" (by the CA, for elsewhere.example only), "self" and "other" (two self-signed
// ones for 127.0.0.1).
class TestCertificates {
 public:
  TestCertificates();
  // Empty when openssl failed; the tests then fail at once.
  const std::string& error() const { return error_; }
  std::string Cert(const std::string& name) const { return (folder_ / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (folder_ / (name + ".key")).string(); }
  std::string Ca() const { return Cert("ca"); }
  // The SHA-256 fingerprint as openssl prints it, "AB:CD:...".
  std::string Fingerprint(const std::string& name) const;

 private:
  void Run(const std::string& command);

  TempFolder folder_;
  std::string error_;
};

class TlsTerminator {
 public:
  // Serves TLS with the certificate and key on port (0: a free one), passing every connection
  // on to 127.0.0.1:backendPort. port() is 0 when socat did not start. Destroying it ends the
  // connections it carries.
  TlsTerminator(const std::string& cert, const std::string& key, uint16_t backendPort,
                uint16_t port = 0);
  ~TlsTerminator();

  uint16_t port() const { return port_; }

 private:
  harness::ChildProcess socat_;
  uint16_t port_ = 0;
};

}  // namespace framechat::testsupport
