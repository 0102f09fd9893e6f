#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/byte_stream.h"

// The client's side of TLS, with OpenSSL. The handshake checks the server's certificate
// against the system's trust store (or a CA file) and the host name; a certificate that no
// trusted authority vouches for goes to the caller's check, which is where trust on first use
// decides.
//
// Writes go through write(2), which raises SIGPIPE when the server is gone: a program that
// uses this ignores SIGPIPE.
struct ssl_st;
struct ssl_ctx_st;

namespace framechat {

// What the client learnt of the server's certificate in the handshake.
struct PeerCertificate {
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
  std::string names;        // the host names and addresses it is for, ", " between them
  std::string notAfter;     // the end of its validity, as OpenSSL prints it
  std::string notBefore;
  bool expired = false;
  bool notYetValid = false;
  bool wrongHost = false;    // it is not for the host the client was told to reach
  std::string untrustedWhy;  // empty when a trusted authority signed it, else why not
};

struct TlsSettings {
  std::string caFile;  // empty: the system's trust store
  // Decides about a certificate that is valid now but vouched for by no trusted authority
  // (self-signed, or by an unknown issuer); throws Error(kSocket) to refuse it. Only asked when
  // no CA file is given: with one, such a certificate is refused.
  std::function<void(const PeerCertificate&)> checkUntrusted;
};

class TlsStream : public ByteStream {
 public:
  // Runs the handshake on a connected socket and checks the certificate, until deadline (none:
  // without limit). Throws Error(kSocket) with the reason in a user's words: a peer that does
  // not speak TLS, an expired certificate, a wrong host, an unknown issuer; whatever
  // checkUntrusted throws.
  static std::unique_ptr<TlsStream> Handshake(
      Fd fd, const std::string& host, const std::string& address, const TlsSettings& settings,
      std::optional<std::chrono::steady_clock::time_point> deadline);
  ~TlsStream() override;

  Io Read(char* data, std::size_t size) override;
  Io Write(const char* data, std::size_t size) override;
  std::size_t Buffered() const override;
  void ShutdownWrite() override;

 private:
  TlsStream(Fd fd, ssl_ctx_st* context, ssl_st* ssl)
      : ByteStream(std::move(fd)), context_(context), ssl_(ssl) {}
  Io Failed(int result, const char* operation);

  ssl_ctx_st* context_;
  ssl_st* ssl_;
};

}  // namespace framechat
