#include "testing/test_certificates.h"

#include <stdexcept>

#include "testing/child_process.h"

namespace corvane::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
  const auto result = runProcess("openssl", args);
  if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.err);
}

std::string keyOf(const std::string& certificate) { return certificate.substr(0, certificate.size() - 4) + ".key"; }

// A new P-256 key, unencrypted, and a certificate valid for two days.
std::vector<std::string> newCertificate(const std::string& name) {
  return {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
          "-subj", "/CN=" + name};
}

}  // namespace

std::string TestCertificates::authority(const std::string& name) {
  const std::string certificate = directory_.file(name + ".pem");
  std::vector<std::string> args = newCertificate(name);
  args.insert(args.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", keyOf(certificate), "-out", certificate});
  openssl(args);
  return certificate;
}

TestCertificates::ServerFiles TestCertificates::server(const std::string& name, const std::string& authority,
                                                       const std::vector<std::string>& altNames) {
  ServerFiles files{directory_.file(name + ".pem"), directory_.file(name + ".key")};
  std::string subjectAltName = "subjectAltName=";
  for (std::size_t i = 0; i < altNames.size(); ++i) subjectAltName += (i ? "," : "") + altNames[i];
  std::vector<std::string> args = newCertificate(name);
  args.insert(args.end(), {"-addext", subjectAltName, "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                           "extendedKeyUsage=serverAuth", "-CA", authority, "-CAkey", keyOf(authority), "-keyout",
                           files.key, "-out", files.certificate});
  openssl(args);
  return files;
}

}  // namespace corvane::testing
