// What counting one call costs: the counters a peer call and a served call
// move, from one thread and from several at once (threads contend on the
// same counters), and one scrape of a server's worth of series.
#include <benchmark/benchmark.h>

#include <chrono>

#include "metrics/server_metrics.h"

namespace {

using corvane::metrics::ServerMetrics;

ServerMetrics& metrics() {
  static ServerMetrics instance;
  return instance;
}

void PeerCall(benchmark::State& state) {
  ServerMetrics& m = metrics();
  for (auto _ : state) m.peerCalled("store", "FindDevice", grpc::StatusCode::OK, std::chrono::microseconds(300));
}
BENCHMARK(PeerCall)->Threads(1)->Threads(4);

void ServedCall(benchmark::State& state) {
  ServerMetrics& m = metrics();
  for (auto _ : state) {
    m.grpcServed("/corvane.reconfig.v1.Reconfig/ReconfigureDevice", grpc::StatusCode::OK,
                 std::chrono::milliseconds(7));
    m.reconfigured(false);
  }
}
BENCHMARK(ServedCall)->Threads(1)->Threads(4);

void Scrape(benchmark::State& state) {
  ServerMetrics m;
  for (const char* method : {"FindDevice", "FindDeviceConfig", "CreateOrFindDeviceConfig", "FindChassis",
                             "FindSubscription", "FindHat", "FindLambdas", "FindLambdaTriggerType",
                             "FindServiceInstances", "FindServiceInstance", "UpdateServiceInstance", "FindEndpoint",
                             "CreateEndpoint", "FindFileInfos", "StreamUploadedFile"}) {
    m.peerCalled("store", method, grpc::StatusCode::OK, std::chrono::microseconds(300));
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.exposition());
}
BENCHMARK(Scrape);

}  // namespace

BENCHMARK_MAIN();
