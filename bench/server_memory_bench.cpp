// The built server's memory: resident set size when idle, and its peak while
// 64 clients call ReconfigureDevice without pause. The server runs as its own
// process (the release binary) against the fake Store and Lambda service in
// this process and a real redis-server; RSS is read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "logging/logger.h"
#include "realistic_device.h"
#include "testing/redis_server.h"

extern char** environ;

namespace {

using namespace corvane;
namespace reconfigpb = corvane::reconfig::v1;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A /proc/<pid>/status field in KiB ("VmRSS", "VmHWM"); 0 when missing.
long statusKiB(pid_t pid, const std::string& field) {
  std::smatch match;
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!std::regex_search(status, match, std::regex(field + ":\\s+(\\d+) kB"))) return 0;
  return std::stol(match[1]);
}

// The server with its log in a file (so that a full pipe never stalls it).
class Server {
 public:
  Server(const std::string& storeUrl, const std::string& lambdaUrl, const std::string& redisUrl)
      : log_(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/server-memory-bench-" +
             std::to_string(::getpid()) + ".log") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"STORE_URL=" + storeUrl, "LAMBDA_URL=" + lambdaUrl, "REDIS_URL=" + redisUrl};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = SERVER_BINARY, port = "--port", zero = "0";
    char* argv[] = {program.data(), port.data(), zero.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(log_.c_str());
  }

  // The port from the server's listening line; 0 when it did not start in time.
  int waitForPort() const {
    const auto end = Clock::now() + std::chrono::seconds(60);
    std::smatch match;
    while (pid_ > 0 && Clock::now() < end) {
      const std::string log = readFile(log_);
      if (log.find("Corvane Device Reconfig Server started") != std::string::npos &&
          std::regex_search(log, match, std::regex("Listening for gRPC via http2 on port (\\d+)"))) {
        return std::stoi(match[1]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the server did not start:\n%s\n", readFile(log_).c_str());
    return 0;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace

int main() {
  logging::standardLogger().setLevel(logging::Level::Error);
  fakes::FakeStore store;
  fakes::FakeLambda lambda;
  bench::seedRealisticDevice(store);
  lambda.setHandler("reconfig-lambda", bench::publishEndpoints());
  store.keepCalls(false);
  lambda.keepRuns(false);
  fakes::LoopbackServer peers({&store, &lambda});
  testing::RedisServer redis;

  Server server("http://" + peers.address(), "http://" + peers.address(), redis.url());
  const int port = server.waitForPort();
  if (port == 0) return 1;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto client = reconfigpb::Reconfig::NewStub(channel);
  auto reconfigure = [&client] {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(bench::kRealisticDeviceId);
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
    if (!status.ok()) std::fprintf(stderr, "ReconfigureDevice: %s\n", status.error_message().c_str());
    return status.ok();
  };
  {
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    if (!client->Noop(&context, reconfigpb::NoopRequest(), &response).ok()) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = statusKiB(server.pid(), "VmRSS");

  constexpr int kClients = 64;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (!stop.load() && !failed.load()) {
        if (!reconfigure()) failed = true;
        calls.fetch_add(1);
      }
    });
  }
  long peak = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && !failed.load()) {
    peak = std::max(peak, statusKiB(server.pid(), "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& thread : clients) thread.join();
  if (failed.load()) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = statusKiB(server.pid(), "VmRSS");
  const long highWater = statusKiB(server.pid(), "VmHWM");

  std::printf("idle RSS (after start and one Noop)            %8.1f MiB\n", static_cast<double>(idle) / 1024);
  std::printf("peak RSS, %d concurrent ReconfigureDevice      %8.1f MiB (%ld calls in 10 s)\n", kClients,
              static_cast<double>(peak) / 1024, calls.load());
  std::printf("high-water RSS (VmHWM)                         %8.1f MiB\n", static_cast<double>(highWater) / 1024);
  std::printf("RSS 2 s after the load                         %8.1f MiB\n", static_cast<double>(after) / 1024);
  return 0;
}
