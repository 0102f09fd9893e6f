#pragma once

#include <cstdint>
#include <string>

#include "harness/certificates.h"
#include "harness/child_process.h"
#include "tests/support/temp_folder.h"

// TLS in front of a plain server for the client's tests: socat ends TLS on a loopback port
// and passes the bytes on to the server's plain port, with certificates made here by the
// openssl command. The tests only need a TLS port that leads to a server; once the server has
// its own, they can point at that instead.
namespace framechat::testsupport {

using harness::TestCertificates;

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
