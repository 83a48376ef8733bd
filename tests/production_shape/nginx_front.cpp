/*
 * Runs a real nginx as a child process on loopback, keeping its pid file, temporary folders and
 * access log in a temporary folder. A fixed main config there includes the shipped snippet, whose
 * addresses are first swapped for the test's ports. The constructor picks a port, rewrites the
 * snippet, starts nginx and waits for its log line, and repeats this only when the port was
 * already taken. Afterwards the error log comes from the process's standard error and the access
 * log from its file.
 */
#include "production_shape/nginx_front.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/loopback.h"

namespace corvane::productionshape {
namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(20);

// The shipped file's replica addresses and listen line, in its order.
constexpr const char* kShippedReplicas[] = {"server 127.0.0.1:3101 ", "server 127.0.0.1:3102 ",
                                            "server 127.0.0.1:3103 "};
constexpr const char* kShippedListen = "listen 3000 http2;";

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // No match and a second match both throw, before the text is changed.
  if (at == std::string::npos || text.find(from, at + from.size()) != std::string::npos) {
    throw std::runtime_error("deploy/nginx/corvane.conf no longer holds \"" + from + "\" exactly once");
  }
  text.replace(at, from.size(), to);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The main context around the shipped http-context snippet: everything nginx
// writes stays in `dir`, and the access log names the replicas each call went to.
std::string mainConfig(const std::string& dir) {
  // The notice level matters: nginx logs the "start worker process" line the constructor waits for
  // at that level.
  return "worker_processes 1;\n"
         "pid " + dir + "/nginx.pid;\n"
         "error_log stderr notice;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  client_body_temp_path " + dir + "/client_body;\n"
         "  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n"
         "  uwsgi_temp_path " + dir + "/uwsgi;\n"
         "  scgi_temp_path " + dir + "/scgi;\n"
         "  log_format calls '$uri $status $upstream_addr $upstream_status';\n"
         "  access_log " + dir + "/access.log calls;\n"
         "  include " + dir + "/corvane.conf;\n"
         "}\n";
}

}  // namespace

std::string rewriteFrontConfig(const std::string& shipped, const std::vector<std::uint16_t>& replicaPorts,
                               std::uint16_t listenPort) {
  if (replicaPorts.size() != std::size(kShippedReplicas)) throw std::runtime_error("the front has three replicas");
  std::string config = shipped;
  for (std::size_t i = 0; i < replicaPorts.size(); ++i) {
    replaceOnce(config, kShippedReplicas[i], "server 127.0.0.1:" + std::to_string(replicaPorts[i]) + " ");
  }
  replaceOnce(config, kShippedListen, "listen 127.0.0.1:" + std::to_string(listenPort) + " http2;");
  return config;
}

NginxFront::NginxFront(const std::string& shippedConfigPath, const std::vector<std::uint16_t>& replicaPorts) {
  const std::string shipped = readFile(shippedConfigPath);
  const std::string dir = directory_.path().string();
  directory_.write("nginx.conf", mainConfig(dir));
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The port is merely free at this moment and something else may bind it before nginx does, so
    // each attempt takes a new one and rewrites the snippet to match.
    port_ = testing::freePort();
    directory_.write("corvane.conf", rewriteFrontConfig(shipped, replicaPorts, port_));
    // "daemon off;" keeps the master as the direct child, so that the destructor's signal and wait
    // reach it.
    process_ = std::make_unique<testing::ChildProcess>(
        "nginx", std::vector<std::string>{"-p", dir + "/", "-c", dir + "/nginx.conf", "-e", "stderr", "-g",
                                          "daemon off;"});
    // The master binds the listening socket before it starts its worker.
    if (process_->waitForStderr("start worker process ", kStartTimeout)) return;
    // This output both decides whether to retry and becomes the text of the exception.
    why = process_->wait(std::chrono::seconds(5)).err;
    process_.reset();
    if (why.find("Address already in use") == std::string::npos) break;  // another test took the port: try again
  }
  throw std::runtime_error("nginx did not start:\n" + why);
}

NginxFront::~NginxFront() {
  // A killed master would leave its worker running: a fast shutdown ends both.
  process_->sendSignal(SIGTERM);
  process_->wait(std::chrono::seconds(10));
}

std::string NginxFront::log() const {
  process_->waitForStderr("\n\x01", std::chrono::milliseconds(50));  // reads what is there
  return process_->stderrSoFar();
}

std::string NginxFront::accessLog() const {
  // Unlike readFile, this gives an empty string when the file cannot be opened.
  std::ifstream in(directory_.file("access.log"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::productionshape
