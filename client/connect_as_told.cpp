/*
 * Turns the parsed options into a connect plan, adds certificate settings when TLS is on, and
 * opens the connection from it.
 */
#include "client/connect_as_told.h"

#include <cstdio>

#include "base/host_and_port.h"
#include "client/known_servers.h"
#include "client/tls_stream.h"

namespace framechat {

FrameClient ConnectAsTold(const ClientOptions& o, std::chrono::milliseconds timeout,
                          NewServerPolicy policy,
                          const std::function<bool(const std::string& question)>& ask) {
  ConnectPlan plan;
  plan.host = o.host;
  plan.port = o.port;
  plan.timeout = timeout;
  plan.lookupTimeout = timeout;
  // Declared outside the if because plan holds only its address, which must outlive the block
  // until Connect has run.
  TlsSettings tls;
  if (o.tls) {
    tls.caFile = o.caFile;
    // With a CA file, checkUntrusted stays as constructed, and policy and ask go unused.
    if (o.caFile.empty()) {
      tls.checkUntrusted =
          TrustOnFirstUse(HostAndPort(o.host, o.port), KnownServers(KnownServers::DefaultPath()),
                          policy, ask, stderr);
    }
    plan.tls = &tls;
  }
  return FrameClient::Connect(plan);
}

}  // namespace framechat
