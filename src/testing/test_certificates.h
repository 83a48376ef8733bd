#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::testing {

// Throw-away certificate authorities and server certificates for TLS tests,
// made with the openssl command (P-256 keys, valid two days) in a temporary
// folder that goes away with the object. Throws when openssl fails.
class TestCertificates {
 public:
  // A new self-signed authority; gives the path of its certificate (its key
  // sits next to it).
  std::string authority(const std::string& name);

  struct ServerFiles {
    std::string certificate;  // PEM: the server's certificate
    std::string key;
  };
  // A server certificate signed by `authority` (a path from authority()),
  // valid for `altNames` such as "DNS:localhost" or "IP:127.0.0.1".
  ServerFiles server(const std::string& name, const std::string& authority, const std::vector<std::string>& altNames);

  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  TempDir directory_;
};

}  // namespace corvane::testing
