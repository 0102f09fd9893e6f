#include "tests/client/tls_terminator.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness/loopback.h"

namespace framechat::testsupport {

TestCertificates::TestCertificates() {
  const std::string dir = folder_.path().string();
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  folder_.Write("here.ext", "subjectAltName=IP:127.0.0.1\n");
  folder_.Write("elsewhere.ext", "subjectAltName=DNS:elsewhere.example\n");
  Run("openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 30 -subj /CN=framechat-test-ca");
  auto signedBy = [&](const std::string& name, const std::string& ext, const std::string& days) {
    Run("openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name);
    Run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
        days + " -extfile " + ext + " -out " + name + ".pem");
  };
  signedBy("signed", "here.ext", "30");
  signedBy("expired", "here.ext", "-1");  // valid from now until a day ago
  signedBy("elsewhere", "elsewhere.ext", "30");
  for (const char* name : {"self", "other"}) {
    Run(std::string("openssl req -x509 ") + key + " -keyout " + name + ".key -out " + name +
        ".pem -days 30 -subj /CN=" + name + " -addext subjectAltName=IP:127.0.0.1");
  }
}

void TestCertificates::Run(const std::string& command) {
  if (!error_.empty()) return;
  const std::string line =
      "cd '" + folder_.path().string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) error_ = "failed: " + command;
}

std::string TestCertificates::Fingerprint(const std::string& name) const {
  const std::string line = "openssl x509 -noout -fingerprint -sha256 -in '" + Cert(name) + "'";
  std::FILE* p = ::popen(line.c_str(), "r");
  if (!p) return "";
  std::array<char, 512> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), p)) out += buffer.data();
  ::pclose(p);
  const auto eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TlsTerminator::TlsTerminator(const std::string& cert, const std::string& key, uint16_t backendPort,
                             uint16_t port) {
  const uint16_t chosen = port ? port : harness::FreeLoopbackPort();
  // A session, and so a process group, of its own: socat serves each connection in a child,
  // and ending the terminator ends those connections too, as a server that goes away does.
  socat_ = harness::ChildProcess(
      {.argv = {harness::FindExecutable("socat").string(),
                "OPENSSL-LISTEN:" + std::to_string(chosen) + ",bind=127.0.0.1,cert=" + cert +
                    ",key=" + key + ",verify=0,reuseaddr,fork",
                "TCP:127.0.0.1:" + std::to_string(backendPort)},
       .newSession = true});
  // Ready once it accepts; the probe's own failed handshake harms nothing.
  for (int i = 0; i < 2000 && !socat_.Ended(); ++i) {
    if (harness::RawConnect(chosen)) {
      port_ = chosen;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TlsTerminator::~TlsTerminator() {
  if (!socat_.running()) return;
  ::kill(-socat_.pid(), SIGTERM);  // socat and the children it forked for connections
  socat_.Wait(std::chrono::seconds(20));
}

}  // namespace framechat::testsupport
