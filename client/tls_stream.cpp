/*
 * Opens a TLS connection over an already connected socket and then carries bytes through it.
 * Handshake lets OpenSSL finish whatever the certificate looks like, while RecordProblem notes
 * each problem in a Findings reached through the SSL object; the decision to refuse falls after
 * the connect loop. Only a connection that passes becomes a TlsStream, which takes over the socket
 * and both OpenSSL objects. From then on Read and Write hand each result that moved no bytes to
 * Failed, which turns it into a poll event, an end of stream or an exception.
 */
#include "client/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace framechat {

namespace {

using Clock = std::chrono::steady_clock;

// What the chain check found, collected by the verify callback: it lets the handshake go on
// whatever it finds, so that the decision below sees every problem, not only the first.
struct Findings {
  bool expired = false;
  bool notYetValid = false;
  bool wrongHost = false;
  std::string untrustedWhy;
};

// The static local reserves one slot for the whole process. Asking OpenSSL for an index on each
// call would give a new slot every time, and RecordProblem would look in a different one from that
// which Handshake filled.
int FindingsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this during chain verification, with ok 0 for a problem. Returning 1 tells it to
// carry on, so the handshake alone proves nothing about the certificate: the checks at the end of
// Handshake must act on what is stored here.
int RecordProblem(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* found = static_cast<Findings*>(SSL_get_ex_data(ssl, FindingsIndex()));
  const int error = X509_STORE_CTX_get_error(store);
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      found->expired = true;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      found->notYetValid = true;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      found->wrongHost = true;
      break;
    default:
      // Any error not listed above counts as a lack of trust, so an unfamiliar one cannot pass for
      // a good chain. The first reason is kept: a missing issuer, for example, may be followed by
      // a complaint that the first certificate cannot be verified, which says less.
      if (found->untrustedWhy.empty()) found->untrustedWhy = X509_verify_cert_error_string(error);
  }
  return 1;
}

std::string Printed(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, time);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data has no terminating NUL and belongs to the BIO, so it is copied by length
  // before BIO_free.
  std::string text(data, static_cast<std::size_t>(std::max(n, 0L)));
  BIO_free(bio);
  return text;
}

// The result is text for messages; the host check itself is OpenSSL's, set up in Handshake. The
// subject's common name is used only when the alternative names yield nothing.
std::string NamesOf(X509* cert) {
  std::string names;
  auto add = [&](const std::string& name) { names += (names.empty() ? "" : ", ") + name; };
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      const int length = ASN1_STRING_length(s);
      // The length tells the address family: 4 bytes are IPv4, 16 are IPv6. Any other length is
      // left out of the list.
      if (length == 4 || length == 16) {
        ::inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
        add(text);
      }
    }
  }
  GENERAL_NAMES_free(alt);
  if (names.empty()) {
    char common[256] = "";
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                  sizeof common) > 0) {
      add(common);
    }
  }
  return names.empty() ? "no host at all" : names;
}

// Each byte becomes two upper-case digits, high half first: 0xAF gives 10 and 15, hence "AF". The
// 32 bytes of SHA-256 make 64 digits and 31 colons, 95 characters. TrustOnFirstUse compares this
// text exactly, so a change of format would stop stored fingerprints from matching.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The last reason OpenSSL gave, or empty.
std::string LastReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "";
}

Error Refused(const std::string& text) { return Error(ErrorKind::kSocket, text); }

// Frees both objects when Handshake leaves by an exception; OpenSSL's free functions accept null,
// so a half-filled or emptied owner is fine.
struct ContextOwner {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~ContextOwner() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Handshake(Fd fd, const std::string& host,
                                                const std::string& address,
                                                const TlsSettings& settings,
                                                std::optional<Clock::time_point> deadline) {
  ContextOwner own;
  own.context = SSL_CTX_new(TLS_client_method());
  if (!own.context) throw Refused("TLS: " + LastReason());
  SSL_CTX_set_min_proto_version(own.context, TLS1_2_VERSION);
  // With partial writes SSL_write may return after part of the data, and the caller sends the
  // rest. The second mode lets a retried write come from another buffer address, as long as the
  // bytes are the same.
  SSL_CTX_set_mode(own.context,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A CA file replaces the system's store and does not add to it, so only chains leading to that
  // file count as trusted.
  if (!settings.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(own.context, settings.caFile.c_str(), nullptr) != 1) {
      throw Refused("cannot read the certificate authority in \"" + FullPath(settings.caFile) +
                    "\" (" + LastReason() + ")");
    }
  } else {
    SSL_CTX_set_default_verify_paths(own.context);
  }
  SSL_CTX_set_verify(own.context, SSL_VERIFY_PEER, RecordProblem);
  own.ssl = SSL_new(own.context);
  Findings found;
  // OpenSSL keeps only the pointer, and found is a local of this function, so the slot is cleared
  // before the stream is returned.
  SSL_set_ex_data(own.ssl, FindingsIndex(), &found);
  X509_VERIFY_PARAM* param = SSL_get0_param(own.ssl);
  // An address is matched against the certificate's IP entries and a name against its host names.
  // Only a name is also sent as SNI, which does not allow literal addresses.
  if (IsAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(own.ssl, host.c_str());
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  SSL_set_fd(own.ssl, fd.get());

  const std::string notTls = address +
                             " does not speak TLS (is it a plain framechat port? "
                             "then leave out --tls)";
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could disguise a plain want-read as a failure.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(own.ssl);
    if (r == 1) break;
    const int error = SSL_get_error(own.ssl, r);
    short wait = 0;
    if (error == SSL_ERROR_WANT_READ) wait = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) wait = POLLOUT;
    if (wait == 0) {
      if (error == SSL_ERROR_SSL) {
        const int reason = ERR_GET_REASON(ERR_peek_last_error());
        if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
            reason == SSL_R_UNKNOWN_PROTOCOL) {
          throw Refused(notTls);
        }
        // Some OpenSSL releases report a hang-up as an SSL error with this reason, others as
        // SSL_ERROR_SYSCALL; both end at the message below.
        if (reason != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          throw Refused("the TLS handshake with " + address + " failed (" + LastReason() + ")");
        }
      }
      // The peer hung up in the middle: what a server that reads no TLS does.
      throw Refused(address + " closed the connection in the TLS handshake: " +
                    "it may not speak TLS (a plain framechat port? then leave out --tls)");
    }
    int left = -1;
    if (deadline) {
      // Rounding up keeps a remaining 0.4 ms from becoming 0 and ending the wait early. A deadline
      // already past gives 0, so poll returns at once; -1 waits without limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      left = static_cast<int>(std::max<int64_t>(ms.count(), 0));
    }
    pollfd p{fd.get(), wait, 0};
    const int ready = ::poll(&p, 1, left);
    // The next round works out the time left from the fixed deadline, so signals do not lengthen
    // the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw SocketError("poll", errno);
    if (ready == 0) {
      throw Refused("no TLS answer from " + address +
                    " in time: is it a plain framechat port? (then leave out --tls)");
    }
  }

  // A borrowed pointer that the SSL object still owns: it is not freed here.
  X509* cert = SSL_get0_peer_certificate(own.ssl);
  if (!cert) throw Refused(address + " sent no certificate");
  PeerCertificate peer;
  peer.fingerprint = Fingerprint(cert);
  peer.names = NamesOf(cert);
  peer.notAfter = Printed(X509_get0_notAfter(cert));
  peer.notBefore = Printed(X509_get0_notBefore(cert));
  peer.expired = found.expired;
  peer.notYetValid = found.notYetValid;
  peer.wrongHost = found.wrongHost;
  peer.untrustedWhy = found.untrustedWhy;

  // Dates are checked before trust, so checkUntrusted is not asked about an expired certificate,
  // even one whose fingerprint was accepted earlier.
  if (peer.expired) {
    throw Refused("the certificate of " + address + " expired on " + peer.notAfter +
                  ": refused (its operator must renew it)");
  }
  if (peer.notYetValid) {
    throw Refused("the certificate of " + address + " is not valid before " + peer.notBefore +
                  ": refused (is this machine's clock right?)");
  }
  if (peer.untrustedWhy.empty()) {
    if (peer.wrongHost) {
      throw Refused("wrong host: the certificate of " + address + " is for " + peer.names +
                    ", not for " + host + ": refused (connect by a name it is for)");
    }
  } else if (!settings.caFile.empty()) {
    throw Refused("unknown issuer: the certificate of " + address +
                  " is not signed by the "
                  "authority in \"" +
                  FullPath(settings.caFile) + "\" (" + peer.untrustedWhy + "): refused");
  } else if (settings.checkUntrusted) {
    settings.checkUntrusted(peer);
  } else {
    throw Refused("unknown issuer: the certificate of " + address +
                  " is signed by no authority this machine trusts (" + peer.untrustedWhy + ")");
  }
  // The stream and own both hold the two pointers until own is emptied below; otherwise they would
  // be freed twice.
  auto stream = std::unique_ptr<TlsStream>(new TlsStream(std::move(fd), own.context, own.ssl));
  SSL_set_ex_data(own.ssl, FindingsIndex(), nullptr);
  own.context = nullptr;
  own.ssl = nullptr;
  return stream;
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

// Must directly follow the failed SSL call on the same thread, as it reads errno and the error
// queue. An n of -1 comes with the event to poll for, which need not match the operation: a read
// may have to wait for POLLOUT.
ByteStream::Io TlsStream::Failed(int result, const char* operation) {
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return {-1, POLLIN};
  if (error == SSL_ERROR_WANT_WRITE) return {-1, POLLOUT};
  if (error == SSL_ERROR_ZERO_RETURN) return {0, 0};
  if (error == SSL_ERROR_SYSCALL) {
    // A close without TLS's own goodbye, or a reset: the server is gone either way.
    if (errno == 0 || errno == EPIPE || errno == ECONNRESET) {
      if (std::strcmp(operation, "read") == 0) return {0, 0};  // as a plain stream reads it
      throw ConnectionClosedError();
    }
    throw SocketError(std::string("TLS ") + operation, errno);
  }
  throw Error(ErrorKind::kSocket, std::string("TLS ") + operation + ": " + LastReason());
}

ByteStream::Io TlsStream::Read(char* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  // SSL_read takes an int, so a larger request is cut to 1 GiB and the caller gets a short count.
  const int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return {n, 0};
  return Failed(n, "read");
}

ByteStream::Io TlsStream::Write(const char* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return {n, 0};
  Io io = Failed(n, "write");
  // A write cannot report an end of stream as a read does, so the peer's goodbye becomes an
  // exception and callers see either a positive count or -1.
  if (io.n == 0) throw ConnectionClosedError();
  return io;
}

// Counts bytes already decrypted and held by OpenSSL. Polling the socket does not reveal them, so
// they have to be read before waiting for more.
std::size_t TlsStream::Buffered() const { return static_cast<std::size_t>(SSL_pending(ssl_)); }

void TlsStream::ShutdownWrite() {
  ERR_clear_error();
  // Comes before the base class's shutdown because close_notify needs a socket that can still
  // send.
  SSL_shutdown(ssl_);  // sends close_notify; the answer is not waited for
  ByteStream::ShutdownWrite();
}

}  // namespace framechat
