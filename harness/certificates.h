#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness/temp_folder.h"

namespace framechat::harness {

// Certificates for TLS on loopback, made by the openssl command in a temporary folder: a test
// CA and, as NAME.pem with NAME.key (EC P-256), "signed" (by the CA, for 127.0.0.1), "expired"
// (the same, valid until yesterday), "elsewhere" (by the CA, for elsewhere.example only), "self"
// and "other" (two self-signed ones for 127.0.0.1).
class TestCertificates {
 public:
  TestCertificates();
  // What failed, or empty; the tests then fail at once.
  const std::string& error() const { return error_; }
  std::string Cert(const std::string& name) const { return (folder_ / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (folder_ / (name + ".key")).string(); }
  std::string Ca() const { return Cert("ca"); }
  // The SHA-256 fingerprint as openssl prints it, "AB:CD:...".
  std::string Fingerprint(const std::string& name) const;

 private:
  // openssl with args in the folder: what it printed, or nothing when it failed.
  std::optional<std::string> OpenSsl(const std::vector<std::string>& args) const;

  TempFolder folder_;
  std::string error_;
};

}  // namespace framechat::harness
