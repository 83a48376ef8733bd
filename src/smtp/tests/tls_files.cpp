/*
 * Makes test certificates by running the openssl command, keeping every file in one temporary
 * directory that lasts as long as the object. makeAuthority has to come first: makeServer takes
 * the path it returns and finds the signing key beside it.
 */
#include "smtp/tests/tls_files.h"

#include <cstdlib>
#include <stdexcept>

#include "testing/child_process.h"

namespace corvane::smtp::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
  const auto result = corvane::testing::runProcess("openssl", args);
  if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.err);
}

// Swaps the last four characters for ".key", so "ca.pem" gives "ca.key". The path must end in
// ".pem".
std::string keyFor(const std::string& certificate) {
  return certificate.substr(0, certificate.size() - 4) + ".key";
}

}  // namespace

TlsFiles::TlsFiles() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-tls-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which afterwards holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  directory_ = pattern;
}

TlsFiles::~TlsFiles() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string TlsFiles::makeAuthority(const std::string& name) {
  const std::string certificate = (directory_ / (name + ".pem")).string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", keyFor(certificate), "-out", certificate});
  return certificate;
}

TlsFiles::ServerFiles TlsFiles::makeServer(const std::string& name, const std::string& authority,
                                           const std::vector<std::string>& altNames) {
  ServerFiles files{(directory_ / (name + ".pem")).string(), (directory_ / (name + ".key")).string()};
  std::string subjectAltName = "subjectAltName=";
  for (std::size_t i = 0; i < altNames.size(); ++i) subjectAltName += (i ? "," : "") + altNames[i];
  // With -CA and -CAkey the authority signs the certificate, which -x509 alone would leave
  // self-signed.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=" + name, "-addext", subjectAltName, "-addext", "basicConstraints=critical,CA:FALSE",
           "-addext", "extendedKeyUsage=serverAuth", "-CA", authority, "-CAkey", keyFor(authority), "-keyout",
           files.key, "-out", files.certificate});
  return files;
}

}  // namespace corvane::smtp::testing
