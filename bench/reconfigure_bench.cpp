// ReconfigureDevice end to end over real gRPC channels against the fake Store
// and Lambda service answering from memory, all in this process: calls per
// second at concurrency 1 and 32, and the overhead ratio
//
//   CPU per ReconfigureDevice / ((K + 1) x CPU per Noop round trip)
//
// where K is the number of Store and Lambda calls one ReconfigureDevice makes
// and CPU is the whole process's (client, server and fakes; getrusage).
// The device is the realistic one of realistic_device.h.
//
// Then the cost of counting: the same calls to a second server that counts
// everything (served calls, peer calls, outcomes; as with METRICS_PORT set),
// measured in turns with the first so that both see the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <grpcpp/create_channel.h>

#include "in_process_reconfig.h"
#include "metrics/grpc_interceptors.h"
#include "metrics/server_metrics.h"
#include "realistic_device.h"
#include "reconfig/reconfig_grpc_server.h"

namespace {

using namespace corvane;
namespace storepb = corvane::store::v1;
namespace reconfigpb = corvane::reconfig::v1;
namespace lambdapb = corvane::lambda::v1;

using bench::Measurement;
using bench::measure;

// A channel to `address` whose calls are counted as the peer's.
std::shared_ptr<grpc::Channel> countedChannel(const std::string& address, metrics::ServerMetrics& metrics,
                                              const std::string& peer) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(metrics::countPeerCalls(metrics, peer));
  return grpc::experimental::CreateCustomChannelWithInterceptors(address, grpc::InsecureChannelCredentials(),
                                                                 grpc::ChannelArguments(), std::move(interceptors));
}

// A Reconfig server that counts into `metrics`, as the server does with METRICS_PORT set.
struct CountingServer {
  CountingServer(const fakes::LoopbackServer& peers, metrics::ServerMetrics& metrics)
      : engine(CallContext::background(),
               lambdapb::Lambda::NewStub(countedChannel(peers.address(), metrics, "lambda")), nullptr,
               storepb::Store::NewStub(countedChannel(peers.address(), metrics, "store")),
               logging::standardLogger(), &metrics, &metrics),
        front({&engine}, [&metrics](grpc::ServerBuilder& builder) {
          std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
          interceptors.push_back(metrics::countServedCalls(metrics));
          builder.experimental().SetInterceptorCreators(std::move(interceptors));
        }),
        client(reconfigpb::Reconfig::NewStub(front.channel())) {}

  reconfig::ReconfigGrpcServer engine;
  fakes::LoopbackServer front;
  std::unique_ptr<reconfigpb::Reconfig::Stub> client;
};

bool reconfigureWith(reconfigpb::Reconfig::Stub& client, std::string* configId = nullptr) {
  grpc::ClientContext context;
  reconfigpb::ReconfigureDeviceRequest request;
  request.set_device_id(bench::kRealisticDeviceId);
  reconfigpb::ReconfigureDeviceResponse response;
  const bool ok = client.ReconfigureDevice(&context, request, &response).ok();
  if (configId != nullptr) *configId = response.device_config_id();
  return ok;
}

}  // namespace

int main() {
  logging::standardLogger().setLevel(logging::Level::Error);
  bench::InProcessReconfig server;
  fakes::FakeStore& store = server.store;
  fakes::FakeLambda& lambda = server.lambda;
  storepb::Device& device = server.device;
  const fakes::LoopbackServer& peers = server.peers;
  auto& client = server.client;

  auto reconfigure = [&client](std::string* configId = nullptr) { return reconfigureWith(*client, configId); };
  auto noop = [&client] {
    grpc::ClientContext context;
    reconfigpb::NoopResponse response;
    return client->Noop(&context, reconfigpb::NoopRequest(), &response).ok();
  };

  // The first call uploads the files, stores the endpoints and the configuration;
  // from then on the device names that configuration and calls find it unchanged.
  std::string configId;
  if (!reconfigure(&configId) || configId.empty()) return 1;
  device.set_config_id(configId);
  store.putDevice(device);
  const auto before = store.calls().size();
  const auto runsBefore = lambda.runs().size();
  if (!reconfigure()) return 1;
  const auto k = (store.calls().size() - before) + (lambda.runs().size() - runsBefore);
  store.keepCalls(false);
  lambda.keepRuns(false);

  const auto duration = std::chrono::milliseconds(3000);
  measure(4, std::chrono::milliseconds(500), reconfigure);  // warm up
  const Measurement noop1 = measure(1, duration, noop);
  const Measurement reconfigure1 = measure(1, duration, reconfigure);
  const Measurement reconfigure32 = measure(32, duration, reconfigure);

  const double ratio = reconfigure1.cpuPerCall / (static_cast<double>(k + 1) * noop1.cpuPerCall);
  std::printf("peer calls per ReconfigureDevice (K)      %zu\n", k);
  std::printf("Noop round trip, concurrency 1          %10.0f calls/s  %8.1f us CPU/call\n", noop1.callsPerSecond,
              noop1.cpuPerCall * 1e6);
  std::printf("ReconfigureDevice, concurrency 1        %10.0f calls/s  %8.1f us CPU/call\n",
              reconfigure1.callsPerSecond, reconfigure1.cpuPerCall * 1e6);
  std::printf("ReconfigureDevice, concurrency 32       %10.0f calls/s  %8.1f us CPU/call\n",
              reconfigure32.callsPerSecond, reconfigure32.cpuPerCall * 1e6);
  std::printf("overhead ratio (target <= 1.5)          %10.2f\n", ratio);
  std::printf("concurrency 32 / concurrency 1 (>= 1.8) %10.2f\n",
              reconfigure32.callsPerSecond / reconfigure1.callsPerSecond);

  metrics::ServerMetrics metrics;
  CountingServer counting(peers, metrics);
  auto reconfigureCounted = [&counting] { return reconfigureWith(*counting.client); };
  measure(4, std::chrono::milliseconds(500), reconfigureCounted);  // warm up
  // Turns in the order off, on, on, off, ... so that a drift of the machine's
  // speed during the run weighs on both alike; the figure is the median of
  // the turns' ratios, which one disturbed turn does not move.
  const int turns = 10;
  std::vector<double> off, on, ratios;
  for (int turn = 0; turn < turns; ++turn) {
    const bool offFirst = turn % 2 == 0;
    const double first = measure(1, std::chrono::milliseconds(1000), [&] {
                           return offFirst ? reconfigure() : reconfigureCounted();
                         }).cpuPerCall;
    const double second = measure(1, std::chrono::milliseconds(1000), [&] {
                            return offFirst ? reconfigureCounted() : reconfigure();
                          }).cpuPerCall;
    off.push_back(offFirst ? first : second);
    on.push_back(offFirst ? second : first);
    ratios.push_back(on.back() / off.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  };
  std::printf("ReconfigureDevice CPU/call, metrics off  %10.1f us (median of %d turns)\n", median(off) * 1e6, turns);
  std::printf("ReconfigureDevice CPU/call, metrics on   %10.1f us\n", median(on) * 1e6);
  std::printf("cost of counting (target <= 3 %%)         %10.1f %% (median of the turns' ratios)\n",
              (median(ratios) - 1) * 100);
  return 0;
}
