#pragma once

#include <asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

// TLS for the second listener: the same frames inside an encrypted session. OpenSSL does the
// cryptography; asio::ssl's context holds the certificate and the settings.
namespace framechat {

// A certificate or key the server cannot serve with; what() is one line that says which file
// and what is wrong with it.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's TLS settings from a PEM certificate (a chain file works: the server's own
// certificate first) and its PEM private key: TLS 1.2 at least, 1.3 preferred, the library's
// modern ciphers, no renegotiation, no compression. Throws TlsSetupError when a file cannot be
// read, the key does not match the certificate, or the certificate has expired or is not valid
// yet.
std::shared_ptr<asio::ssl::context> LoadTlsServerContext(const std::filesystem::path& certificate,
                                                          const std::filesystem::path& key);

// One connection's TLS session over its non-blocking socket. Not thread-safe: the
// connection's strand uses it.
class TlsSession {
 public:
  enum class Status {
    kDone,       // the call did what it was asked
    kWantRead,   // again once the socket is readable
    kWantWrite,  // again once the socket has room
    kClosed,     // the peer ended the session
    kFailed,     // a protocol or network failure: error() says which
  };

  TlsSession(asio::ssl::context& context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Status Handshake();
  // Reads plaintext into buffer; bytes tells how many when kDone.
  Status Read(char* buffer, std::size_t capacity, std::size_t& bytes);
  // Writes plaintext; bytes tells how many were taken when kDone (at least one record's
  // worth). A write that wanted read or write must be repeated with the same bytes first.
  Status Write(const char* data, std::size_t size, std::size_t& bytes);
  // Sends the end of the session without waiting for the peer's.
  void Shutdown();
  // True when the session holds plaintext already read from the socket.
  bool Buffered() const;
  // Why the last call failed, in words.
  const std::string& error() const { return error_; }

 private:
  Status Outcome(int result);

  struct ssl_st* ssl_;
  std::string error_;
};

}  // namespace framechat
