#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::smtp::testing {

// Throw-away certificate authorities and server certificates for tests, made
// with the openssl command in a temporary directory that goes away with the
// object. Throws when openssl fails.
class TlsFiles {
 public:
  TlsFiles();
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  // A new self-signed authority; gives the path of its certificate (its key
  // sits next to it).
  std::string makeAuthority(const std::string& name);

  struct ServerFiles {
    std::string certificate;  // PEM chain: the server's certificate
    std::string key;
  };
  // A server certificate signed by `authority` (a path from makeAuthority),
  // valid for `altNames` such as "DNS:localhost" or "IP:127.0.0.1".
  ServerFiles makeServer(const std::string& name, const std::string& authority,
                         const std::vector<std::string>& altNames);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

}  // namespace corvane::smtp::testing
