#include "tests/client/tls_terminator.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "harness/loopback.h"

namespace framechat::testsupport {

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
