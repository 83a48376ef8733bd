// What a preview costs the server next to a reconfiguration: the built server
// (the release binary) as its own process against the fake Store and Lambda
// service in this process and a real redis-server, the realistic device of
// realistic_device.h on the configuration its reconfiguration gives it (the
// steady state a rollout meets: nothing uploaded, nothing announced). The
// server's CPU time (user and system, from /proc/<pid>/stat) per call of
// PreviewDevice and of ReconfigureDevice, measured in alternating turns so
// that both see the same machine, and the ratio of the two (the median of
// the turns' ratios).
#include <grpcpp/create_channel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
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
namespace fleetpb = corvane::fleet::v1;
using Clock = std::chrono::steady_clock;

// The process's user and system CPU time so far, in seconds (/proc/<pid>/stat).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs `call` on `clients` threads for `duration`; gives the server's CPU
// seconds per call, or a negative figure when a call failed.
double serverCpuPerCall(pid_t server, int clients, std::chrono::milliseconds duration,
                        const std::function<bool()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> calls{0};
  const double before = cpuSeconds(server);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (!stop.load() && !failed.load()) {
        if (!call()) failed = true;
        calls.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  if (failed.load()) return -1;
  return (cpuSeconds(server) - before) / static_cast<double>(calls.load());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main() {
  logging::standardLogger().setLevel(logging::Level::Error);
  fakes::FakeStore store;
  fakes::FakeLambda lambda;
  store::v1::Device device = bench::seedRealisticDevice(store);
  lambda.setHandler("reconfig-lambda", bench::publishEndpoints());
  store.keepCalls(false);
  lambda.keepRuns(false);
  fakes::LoopbackServer peers({&store, &lambda});
  testing::RedisServer redis;

  bench::Server server("http://" + peers.address(), "http://" + peers.address(), redis.url());
  const int port = server.waitForPort();
  if (port == 0) return 1;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto reconfig = reconfigpb::Reconfig::NewStub(channel);
  auto fleet = fleetpb::Fleet::NewStub(channel);

  // Each call may hand its answer back; the timed calls, made from many threads at once, do not.
  auto reconfigureOnce = [&reconfig](reconfigpb::ReconfigureDeviceResponse* answer) {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id(bench::kRealisticDeviceId);
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = reconfig->ReconfigureDevice(&context, request, &response);
    if (!status.ok()) std::fprintf(stderr, "ReconfigureDevice: %s\n", status.error_message().c_str());
    if (answer != nullptr) *answer = response;
    return status.ok();
  };
  auto previewOnce = [&fleet](fleetpb::PreviewDeviceResponse* answer) {
    grpc::ClientContext context;
    fleetpb::PreviewDeviceRequest request;
    request.set_device_id(bench::kRealisticDeviceId);
    fleetpb::PreviewDeviceResponse response;
    const grpc::Status status = fleet->PreviewDevice(&context, request, &response);
    if (!status.ok()) std::fprintf(stderr, "PreviewDevice: %s\n", status.error_message().c_str());
    if (answer != nullptr) *answer = response;
    return status.ok();
  };
  const std::function<bool()> reconfigure = [&reconfigureOnce] { return reconfigureOnce(nullptr); };
  const std::function<bool()> preview = [&previewOnce] { return previewOnce(nullptr); };

  // The first preview shows the whole first configuration; the first
  // reconfiguration uploads and stores it, and the device's agent is on it
  // from then on.
  fleetpb::PreviewDeviceResponse firstPreview;
  if (!previewOnce(&firstPreview)) return 1;
  reconfigpb::ReconfigureDeviceResponse reconfigured;
  if (!reconfigureOnce(&reconfigured) || !reconfigured.device_was_reconfigured()) return 1;
  device.set_config_id(reconfigured.device_config_id());
  store.putDevice(device);
  fleetpb::PreviewDeviceResponse settled;
  if (!previewOnce(&settled) || settled.would_change()) {
    std::fprintf(stderr, "the device should be on its configuration now\n");
    return 1;
  }

  constexpr int kClients = 4;
  constexpr int kTurns = 8;
  const auto turn = std::chrono::milliseconds(2500);
  (void)serverCpuPerCall(server.pid(), kClients, std::chrono::milliseconds(1000), reconfigure);  // warm up
  (void)serverCpuPerCall(server.pid(), kClients, std::chrono::milliseconds(1000), preview);
  std::vector<double> reconfigureCpu, previewCpu, ratios;
  for (int t = 0; t < kTurns; ++t) {
    const bool previewFirst = t % 2 == 0;
    const double first = serverCpuPerCall(server.pid(), kClients, turn, previewFirst ? preview : reconfigure);
    const double second = serverCpuPerCall(server.pid(), kClients, turn, previewFirst ? reconfigure : preview);
    if (first < 0 || second < 0) return 1;
    previewCpu.push_back(previewFirst ? first : second);
    reconfigureCpu.push_back(previewFirst ? second : first);
    ratios.push_back(previewCpu.back() / reconfigureCpu.back());
  }
  std::printf("first preview of the device: %d changes, %d Store writes; after its reconfiguration: none\n",
              firstPreview.changes_size(), firstPreview.store_writes_size());
  std::printf("server CPU per ReconfigureDevice (unchanged)   %8.1f us (median of %d turns, %d clients)\n",
              median(reconfigureCpu) * 1e6, kTurns, kClients);
  std::printf("server CPU per PreviewDevice (nothing changes) %8.1f us\n", median(previewCpu) * 1e6);
  std::printf("preview / reconfiguration                      %8.2f (median of the turns' ratios; %.2f to %.2f)\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
