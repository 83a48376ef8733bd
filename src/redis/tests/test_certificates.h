#pragma once

#include <string>
#include <vector>

#include "testing/redis_server.h"

namespace corvane::redis::testing {

// Throw-away certificate authorities and server certificates, made with the
// openssl command in a temporary directory that goes away with the object.
// Throws when openssl fails.
class TestCertificates {
 public:
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // A new self-signed authority; gives the path of its certificate.
  std::string authority(const std::string& name);
  // A server certificate and key signed by `authority`, valid for `altNames`
  // such as "DNS:localhost" or "IP:127.0.0.1".
  corvane::testing::RedisTlsFiles server(const std::string& name, const std::string& authority,
                                         const std::vector<std::string>& altNames);

 private:
  std::string directory_;
};

}  // namespace corvane::redis::testing
