#pragma once

// The built server as a child process, for the tests that run it whole.

#include <grpcpp/create_channel.h>

#include <chrono>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace corvane::testing {

// Started by the constructor, which returns once the server has written its
// started line; its port is read from its listening line.
class RunningServer {
 public:
  explicit RunningServer(std::map<std::string, std::string> env, std::vector<std::string> args = {"--port", "0"})
      : process_(SERVER_BINARY, args, env) {
    if (!process_.waitForStderr("Corvane Device Reconfig Server started", std::chrono::seconds(30))) {
      throw std::runtime_error("server did not start: " + process_.stderrSoFar());
    }
    std::smatch match;
    const std::string err = process_.stderrSoFar();
    if (!std::regex_search(err, match, std::regex("Listening for gRPC via http2 on port (\\d+)"))) {
      throw std::runtime_error("no listening line: " + err);
    }
    port_ = std::stoi(match[1]);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + address() + path; }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel(address(), grpc::InsecureChannelCredentials());
  }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace corvane::testing
