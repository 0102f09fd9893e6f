/*
 * Builds the server's TLS settings from a certificate and key file, and drives one OpenSSL session
 * over a non-blocking descriptor. Loading checks both files itself, then has the context read them
 * again; a failed check or read leaves as a TlsSetupError. In a session, Handshake, Read and Write
 * each clear the old error state, make one SSL call and hand any result but 1 to Outcome, which
 * turns it into the status the caller waits or closes on. Read and Write need a Handshake before
 * them, since they do not check for a session that could not be allocated.
 */
#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace framechat {

namespace {

// The reason OpenSSL gave for its last failure, or fallback when it gave none.
std::string OpenSslReason(const std::string& fallback) {
  unsigned long code = 0;
  // ERR_get_error removes the oldest entry of this thread's queue, so the loop leaves the queue
  // empty and last holding the newest code: with A then B queued, B is reported.
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  // The reason is null for a code without a registered text, and a std::string must not be built
  // from null.
  return reason ? reason : fallback;
}

// unique_ptr calls its deleter only for a non-null pointer, so fclose never gets the null of a
// failed fopen.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenPem(const std::filesystem::path& path, const char* what) {
  // The "e" flag opens the file close-on-exec, so a program started meanwhile does not inherit a
  // descriptor on the key.
  File file(std::fopen(path.c_str(), "re"));
  if (!file) {
    throw TlsSetupError(std::string(what) + " " + path.string() + ": cannot be read: " +
                        std::strerror(errno));
  }
  return file;
}

// "2031-05-01 12:00:00 UTC" for an ASN.1 time.
std::string CertificateTimeText(const ASN1_TIME* time) {
  tm t{};
  // ASN1_TIME_to_tm yields UTC fields, and strftime prints them without converting, so the fixed
  // "UTC" is right whatever the local zone.
  if (ASN1_TIME_to_tm(time, &t) != 1) return "an unreadable date";
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t);
  return text;
}

}  // namespace

std::shared_ptr<asio::ssl::context> LoadTlsServerContext(const std::filesystem::path& certificate,
                                                          const std::filesystem::path& key) {
  // Read and judge both files before the context takes them, so that the message names what
  // is wrong in an operator's words.
  {
    File file = OpenPem(certificate, "--tls-cert");
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
      ERR_clear_error();
      throw TlsSetupError("--tls-cert " + certificate.string() + ": no PEM certificate in it");
    }
    // X509_cmp_current_time gives -1 for a time at or before now, 1 for a later one and 0 for one
    // it cannot read, so <= 0 refuses an unreadable end date along with a past one. The start date
    // below uses >= 0 for the same reason.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
      throw TlsSetupError("--tls-cert " + certificate.string() + ": the certificate expired on " +
                          CertificateTimeText(X509_get0_notAfter(cert.get())));
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) {
      throw TlsSetupError("--tls-cert " + certificate.string() +
                          ": the certificate is not valid before " +
                          CertificateTimeText(X509_get0_notBefore(cert.get())));
    }
    File keyFile = OpenPem(key, "--tls-key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!pkey) {
      ERR_clear_error();
      throw TlsSetupError("--tls-key " + key.string() +
                          ": no PEM private key in it (or it is protected by a passphrase)");
    }
    if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
      ERR_clear_error();
      throw TlsSetupError("--tls-key " + key.string() + " does not match the certificate in " +
                          certificate.string());
    }
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // No resumption: under TLS 1.3 "no ticket" still means tickets of sessions kept in the
  // server's cache (one lock for every network thread, up to 20,000 sessions held), and
  // clients reconnect rarely enough to pay a full handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Writes of several records may return after some of them, and a write repeated after
  // "want write" may come from another copy of the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // With an error_code, asio reports a failure here instead of throwing its own exception, so
  // callers see only TlsSetupError for a bad file.
  std::error_code ec;
  context->use_certificate_chain_file(certificate.string(), ec);
  if (ec) {
    throw TlsSetupError("--tls-cert " + certificate.string() + ": " +
                        OpenSslReason(ec.message()));
  }
  context->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) throw TlsSetupError("--tls-key " + key.string() + ": " + OpenSslReason(ec.message()));
  // The files were opened a second time, so the pair the context now holds is compared again, not
  // just the pair checked above.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw TlsSetupError("--tls-key " + key.string() + " does not match the certificate in " +
                        certificate.string());
  }
  return context;
}

// A failed SSL_new leaves ssl_ null without throwing; Handshake then reports it. SSL_set_fd does
// not take ownership, so freeing the session leaves the descriptor open for its socket.
TlsSession::TlsSession(asio::ssl::context& context, int fd)
    : ssl_(SSL_new(context.native_handle())) {
  if (ssl_) SSL_set_fd(ssl_, fd);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::Shutdown() {
  if (!ssl_) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  // The result is ignored, so whatever the call queued is dropped here; otherwise it would stay
  // for the next session used on this thread.
  ERR_clear_error();
}

// SSL_has_pending also counts records taken from the socket but not yet processed. The socket need
// not become readable again for those, so a reader has to ask here before it waits.
bool TlsSession::Buffered() const { return ssl_ && SSL_has_pending(ssl_) == 1; }

// Must run right after the failed call and on the same thread: SSL_get_error looks at that
// thread's error queue, and the system-call case reads errno.
TlsSession::Status TlsSession::Outcome(int result) {
  const int code = SSL_get_error(ssl_, result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Status::kClosed;
    case SSL_ERROR_SYSCALL:
      // errno was zeroed before the call, so zero here means no system call failed and the input
      // simply ended.
      error_ = errno != 0 ? std::strerror(errno) : "the peer closed the connection";
      ERR_clear_error();
      return Status::kFailed;
    default:
      error_ = OpenSslReason("TLS failure");
      return Status::kFailed;
  }
}

TlsSession::Status TlsSession::Handshake() {
  if (!ssl_) {
    error_ = "no memory for a TLS session";
    return Status::kFailed;
  }
  ERR_clear_error();
  errno = 0;
  // SSL_accept keeps its place in the session: after a want status, calling Handshake again
  // continues rather than restarts.
  const int r = SSL_accept(ssl_);
  return r == 1 ? Status::kDone : Outcome(r);
}

TlsSession::Status TlsSession::Read(char* buffer, std::size_t capacity, std::size_t& bytes) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_, buffer, capacity, &n);
  if (r == 1) {
    bytes = n;
    return Status::kDone;
  }
  return Outcome(r);
}

TlsSession::Status TlsSession::Write(const char* data, std::size_t size, std::size_t& bytes) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl_, data, size, &n);
  // Partial writes are enabled, so n may be below size: of 40,000 bytes, one record of 16,384 may
  // be taken, and the caller still has 23,616 to offer. On any other status bytes is left
  // untouched.
  if (r == 1) {
    bytes = n;
    return Status::kDone;
  }
  return Outcome(r);
}

}  // namespace framechat
