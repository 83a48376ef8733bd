#pragma once

// nginx run by a test in front of server replicas, from the shipped
// deploy/nginx/corvane.conf with only its addresses rewritten.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::testing {
class ChildProcess;
}

namespace corvane::productionshape {

// The shipped configuration with its three replica addresses and its listening
// port replaced. Throws std::runtime_error naming the text it looked for when
// one of them is not found exactly once, so that a change of the shipped file
// breaks the test rather than leaving it running something else.
std::string rewriteFrontConfig(const std::string& shipped, const std::vector<std::uint16_t>& replicaPorts,
                               std::uint16_t listenPort);

// An unprivileged nginx (`nginx -p DIR -c DIR/nginx.conf -e stderr`, not a
// daemon) whose nginx.conf sets its pid file, temporary folders and logs inside
// a temporary folder and includes the rewritten shipped file. Started by the
// constructor, which returns once nginx listens; stopped gracefully with the
// object.
class NginxFront {
 public:
  NginxFront(const std::string& shippedConfigPath, const std::vector<std::uint16_t>& replicaPorts);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // nginx's error log so far (standard error).
  std::string log() const;
  // The access log: one line per call, "<path> <status> <upstream addresses> <upstream statuses>",
  // where a call nginx passed to another replica names every replica it tried, separated by ", ".
  std::string accessLog() const;

 private:
  testing::TempDir directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
};

}  // namespace corvane::productionshape
