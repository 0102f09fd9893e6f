/*
 * Makes the test certificates by running the openssl command as a child process inside a temporary
 * folder. The constructor creates the CA first, because signing the others reads ca.pem and
 * ca.key, and then the self-signed pair. The first failure is kept in error_ and stops the
 * commands after it.
 */
#include "harness/certificates.h"

#include <chrono>

#include "harness/child_process.h"

namespace framechat::harness {

TestCertificates::TestCertificates() : folder_("framechat-certificates") {
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes"};
  auto run = [&](const std::vector<std::string>& args) {
    if (error_.empty() && !OpenSsl(args)) error_ = "openssl " + args.front() + " failed";
  };
  folder_.Write("here.ext", "subjectAltName=IP:127.0.0.1\n");
  folder_.Write("elsewhere.ext", "subjectAltName=DNS:elsewhere.example\n");
  // args must begin with the output file's name: it lands right behind the -out that is inserted
  // in front.
  auto req = [&](const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"req", "-keyout", name + ".key", "-out"});
    args.insert(args.end(), key.begin(), key.end());
    run(args);
  };
  req("ca", {"ca.pem", "-x509", "-days", "30", "-subj", "/CN=framechat-test-ca"});
  auto signedBy = [&](const std::string& name, const std::string& ext, const std::string& days) {
    req(name, {name + ".csr", "-subj", "/CN=" + name});
    run({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", days, "-extfile", ext, "-out", name + ".pem"});
  };
  signedBy("signed", "here.ext", "30");
  signedBy("expired", "here.ext", "-1");  // valid from now until a day ago
  signedBy("elsewhere", "elsewhere.ext", "30");
  for (const std::string name : {"self", "other"}) {
    req(name, {name + ".pem", "-x509", "-days", "30", "-subj", "/CN=" + name, "-addext",
               "subjectAltName=IP:127.0.0.1"});
  }
}

std::optional<std::string> TestCertificates::OpenSsl(const std::vector<std::string>& args) const {
  // The output gets a folder of its own, apart from the certificates, which goes away with this
  // call.
  const TempFolder out("framechat-openssl");
  Launch launch{.argv = {FindExecutable("openssl").string()},
                .folder = folder_.path(),
                .output = out / "out"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // A command still running after 60 seconds is killed and Wait gives -1, so a hang counts as a
  // failure too.
  if (ChildProcess(launch).Wait(std::chrono::seconds(60)) != 0) return std::nullopt;
  return out.Read("out");
}

std::string TestCertificates::Fingerprint(const std::string& name) const {
  std::string out =
      OpenSsl({"x509", "-noout", "-fingerprint", "-sha256", "-in", Cert(name)}).value_or("");
  // openssl prints a label, an equals sign and the value: "sha256 Fingerprint=AB:CD" gives
  // "AB:CD". A failed command leaves out empty, finds no equals sign and returns an empty string.
  const auto eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace framechat::harness
