#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "client/known_servers.h"
#include "client/tls_stream.h"

// Trust on first use for a server whose certificate no trusted authority signed (the common
// case of a server on a LAN with a certificate of its own): the first contact shows the
// fingerprint and, once the user accepts it, keeps it; a later contact must show the same one.
namespace framechat {

enum class NewServerPolicy {
  kAsk,     // show the fingerprint and ask (an interactive client on a terminal)
  kAccept,  // accept and keep it, saying so (--accept-new)
  kRefuse,  // refuse, saying how to accept it (one-shot commands, piped input)
};

// The check for TlsSettings::checkUntrusted. ask shows a question and returns the user's
// yes; notes receives what was accepted. Throws Error(kSocket) to refuse.
std::function<void(const PeerCertificate&)> TrustOnFirstUse(
    std::string address, KnownServers known, NewServerPolicy policy,
    std::function<bool(const std::string& question)> ask, std::FILE* notes);

}  // namespace framechat
