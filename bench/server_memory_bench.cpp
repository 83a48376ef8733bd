// The built server's memory: resident set size when idle, its peak while 64
// clients call ReconfigureDevice without pause, and its peak while it takes
// one Noop request of the largest size it accepts (100 MiB), in a server of
// its own so that the figure is that call's alone. The server runs as its own
// process (the release binary) against the fake Store and Lambda service in
// this process and a real redis-server; RSS is read from /proc.
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "logging/logger.h"
#include "realistic_device.h"
#include "server_process.h"
#include "testing/redis_server.h"

namespace {

using namespace corvane;
namespace reconfigpb = corvane::reconfig::v1;
using Clock = std::chrono::steady_clock;

using bench::Server;
using bench::statusKiB;

// Sends one Noop whose request is `bytes` long (an unknown field the server
// parses and drops) to a server started for it alone; prints the server's
// resident memory before the call and at its peak, and the peak's growth as
// a multiple of the message.
bool measureLargeNoop(const std::string& storeUrl, const std::string& lambdaUrl, const std::string& redisUrl,
                      std::size_t bytes) {
  Server server(storeUrl, lambdaUrl, redisUrl);
  const int port = server.waitForPort();
  if (port == 0) return false;
  auto client = reconfigpb::Reconfig::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto noop = [&client](const reconfigpb::NoopRequest& request) {
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    const grpc::Status status = client->Noop(&context, request, &response);
    if (!status.ok()) std::fprintf(stderr, "Noop: %s\n", status.error_message().c_str());
    return status.ok();
  };
  if (!noop(reconfigpb::NoopRequest())) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = statusKiB(server.pid(), "VmRSS");

  reconfigpb::NoopRequest large;
  // Field 1, length-delimited: a tag byte and a four-byte length come first.
  large.GetReflection()->MutableUnknownFields(&large)->AddLengthDelimited(1, std::string(bytes - 5, 'x'));
  if (large.ByteSizeLong() != bytes) std::fprintf(stderr, "the request is %zu bytes\n", large.ByteSizeLong());
  if (!noop(large)) return false;
  const long peak = statusKiB(server.pid(), "VmHWM");
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("RSS before one %.0f MiB Noop                    %8.1f MiB\n", mib, static_cast<double>(before) / 1024);
  std::printf("high-water RSS during it (VmHWM)               %8.1f MiB (+%.1f MiB, %.2f x the message)\n",
              static_cast<double>(peak) / 1024, static_cast<double>(peak - before) / 1024,
              static_cast<double>(peak - before) / 1024 / mib);
  return true;
}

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
  return measureLargeNoop("http://" + peers.address(), "http://" + peers.address(), redis.url(), std::size_t{100} << 20)
             ? 0
             : 1;
}
