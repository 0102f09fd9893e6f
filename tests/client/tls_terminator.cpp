#include "tests/client/tls_terminator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace framechat::testsupport {

namespace {

// A port nobody listens on now: the system's pick for a socket that is closed again at once.
uint16_t FreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool Accepts(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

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
  const uint16_t chosen = port ? port : FreePort();
  if (chosen == 0) return;
  std::vector<std::string> words = {"socat",
                                    "OPENSSL-LISTEN:" + std::to_string(chosen) +
                                        ",bind=127.0.0.1,cert=" + cert + ",key=" + key +
                                        ",verify=0,reuseaddr,fork",
                                    "TCP:127.0.0.1:" + std::to_string(backendPort)};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own: socat serves each connection in a child, and ending the
  // terminator ends those connections too, as a server that goes away does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int rc = ::posix_spawnp(&pid_, "socat", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Ready once it accepts; the probe's own failed handshake harms nothing.
  for (int i = 0; i < 2000; ++i) {
    if (Accepts(chosen)) {
      port_ = chosen;
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TlsTerminator::~TlsTerminator() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);  // socat and the children it forked for connections
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace framechat::testsupport
