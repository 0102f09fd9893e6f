/*
 * Decides whether a client goes on with a server whose certificate no trusted authority signed.
 * TrustOnFirstUse returns a closure that looks the address up among the known servers: a matching
 * fingerprint passes silently, a different one is refused whatever the policy. Only an address
 * without an entry reaches the policy, and one that gets through is stored, so the next contact is
 * settled by comparison alone.
 */
#include "client/server_trust.h"

#include "base/errors.h"

namespace framechat {

std::function<void(const PeerCertificate&)> TrustOnFirstUse(
    std::string address, KnownServers known, NewServerPolicy policy,
    std::function<bool(const std::string& question)> ask, std::FILE* notes) {
  // The closure keeps its own copies of the arguments and may outlive this call; notes is copied
  // only as a pointer, so that stream must stay open while the closure can run.
  return [=](const PeerCertificate& peer) {
    const std::string file = "\"" + known.path().string() + "\"";
    if (auto entry = known.Find(address)) {
      if (entry->fingerprint == peer.fingerprint) return;
      throw Error(ErrorKind::kSocket,
                  "the certificate of " + address +
                      " has CHANGED since it was accepted: its "
                      "SHA-256 fingerprint was " +
                      entry->fingerprint + " and is now " + peer.fingerprint +
                      ". Refused: someone may be in the middle, or the server "
                      "got a new certificate. If its operator confirms the new fingerprint, delete "
                      "line " +
                      std::to_string(entry->line) + " (" + address + ") of " + file +
                      " and connect again to accept it.");
    }
    const std::string about = address + " is new to this client. Its certificate (for " +
                              peer.names + ", valid until " + peer.notAfter +
                              ") is signed by no authority this machine trusts (" +
                              peer.untrustedWhy + ").\nSHA-256 fingerprint: " + peer.fingerprint;
    if (policy == NewServerPolicy::kRefuse) {
      throw Error(ErrorKind::kSocket,
                  about +
                      "\nRefused. Compare the fingerprint with the server operator's, then "
                      "run again with --accept-new to accept it, or give --ca FILE.");
    }
    // The && keeps ask from running under any policy but kAsk; kAccept falls straight through to
    // Add.
    if (policy == NewServerPolicy::kAsk &&
        !ask(about +
             "\nCompare it with the fingerprint the server's operator gives you.\n"
             "Accept it and remember it in " +
             file + "? (yes/no): ")) {
      throw Error(ErrorKind::kSocket, "the certificate of " + address + " was not accepted");
    }
    known.Add(address, peer.fingerprint);
    std::fprintf(notes, "framechat: accepted the certificate of %s (SHA-256 %s), kept in %s\n",
                 address.c_str(), peer.fingerprint.c_str(), file.c_str());
  };
}

}  // namespace framechat
