/*
 * Makes short-lived certificates by running the openssl command in a temporary directory that the
 * constructor creates and the destructor removes. authority() has to come first: its result is the
 * path that server() takes to sign with, finding the private key beside it under the same name.
 * Reusing a name within one object overwrites the earlier files.
 */
#include "redis/tests/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/child_process.h"

namespace corvane::redis::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
  const auto result = corvane::testing::runProcess("openssl", args);
  if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// Expects a path ending in a four-character suffix: "/x/ca.pem" gives "/x/ca.key".
std::string keyOf(const std::string& certificate) { return certificate.substr(0, certificate.size() - 4) + ".key"; }

// "-nodes" leaves the key without a passphrase, so nothing has to prompt for one.
const std::vector<std::string> kNewKey = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes",  "-days", "2"};

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-redis-tls-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  directory_ = pattern;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(directory_, ignored);
}

std::string TestCertificates::authority(const std::string& name) {
  const std::string certificate = directory_ + "/" + name + ".pem";
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(),
              {"-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign", "-keyout", keyOf(certificate), "-out", certificate});
  openssl(args);
  return certificate;
}

corvane::testing::RedisTlsFiles TestCertificates::server(const std::string& name, const std::string& authority,
                                                         const std::vector<std::string>& altNames) {
  corvane::testing::RedisTlsFiles files{directory_ + "/" + name + ".pem", directory_ + "/" + name + ".key", authority};
  std::string subjectAltName = "subjectAltName=";
  for (std::size_t i = 0; i < altNames.size(); ++i) subjectAltName += (i ? "," : "") + altNames[i];
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-subj", "/CN=" + name, "-addext", subjectAltName, "-addext",
                           "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth", "-CA",
                           authority, "-CAkey", keyOf(authority), "-keyout", files.key, "-out", files.certificate});
  openssl(args);
  return files;
}

}  // namespace corvane::redis::testing
