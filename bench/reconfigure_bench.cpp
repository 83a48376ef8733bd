// ReconfigureDevice end to end over real gRPC channels against the fake Store
// and Lambda service answering from memory, all in this process: calls per
// second at concurrency 1 and 32, and the overhead ratio
//
//   CPU per ReconfigureDevice / ((K + 1) x CPU per Noop round trip)
//
// where K is the number of Store and Lambda calls one ReconfigureDevice makes
// and CPU is the whole process's (client, server and fakes; getrusage).
// The device is a realistic one: chassis, hat, 20 lambdas of which 10 apply,
// 3 trigger types, 5 service instances, and one reconfiguration lambda that
// answers with the configuration plus 3 endpoints.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "corvane/device/v1/device_config.pb.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "reconfig/reconfig_grpc_server.h"

namespace {

using namespace corvane;
namespace storepb = corvane::store::v1;
namespace reconfigpb = corvane::reconfig::v1;
namespace lambdapb = corvane::lambda::v1;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seeds the Store and gives the device record.
storepb::Device seed(fakes::FakeStore& store) {
  storepb::Subscription subscription;
  subscription.set_id(std::string(reconfig::kDefaultSubscriptionId));
  subscription.set_capture_interval_millis(60000);
  subscription.set_metric_family_regex("^(node_cpu_seconds_total|node_memory_.*)$");
  store.putSubscription(subscription);

  storepb::Device device;
  device.set_id("device-c6hq1gvnq2n3k1rtqf6g");
  device.set_agent_id("agent-c6hq1gvnq2n3k1rtqf70");
  device.set_chassis_id("chassis-1");
  device.set_hat_id("hat-1");
  device.set_device_type_id("device-type-arm64");
  device.add_tag_ids("tag-fleet-a");
  store.putDevice(device);
  storepb::Chassis chassis;
  chassis.set_id("chassis-1");
  chassis.set_chassis_type_id("chassis-type-pi4");
  store.putChassis(chassis);
  storepb::Hat hat;
  hat.set_id("hat-1");
  hat.set_hat_type_id("hat-type-sense");
  store.putHat(hat);

  for (int t = 0; t < 3; ++t) {
    storepb::LambdaTriggerType type;
    type.set_id("trigger-" + std::to_string(t));
    type.set_name("trigger" + std::to_string(t));
    type.set_runs_at_devices(true);
    type.set_script("local inspect = require('inspect')\nreturn function(e) print(inspect(e)) end -- " +
                    std::to_string(t));
    type.set_script_content_type("text/x-lua");
    store.putLambdaTriggerType(type);
  }
  for (int i = 0; i < 20; ++i) {
    storepb::Lambda lambda;
    lambda.set_id("lambda-" + std::to_string(i));
    lambda.set_name("lambda" + std::to_string(i));
    lambda.set_trigger_type_id("trigger-" + std::to_string(i % 3));
    lambda.set_script_content_type("text/x-lua");
    lambda.set_script(std::string(i % 2 ? "local redis = require('redis')\n" : "local inspect = require('inspect')\n") +
                      std::string(1500, '-') + "\nreturn " + std::to_string(i));
    if (i % 2 == 0) {
      lambda.mutable_run_at()->set_all_devices(true);  // 10 apply
    } else {
      lambda.mutable_run_at()->set_device_id("another-device");
    }
    store.addLambda(lambda);
  }
  for (int s = 0; s < 5; ++s) {
    storepb::ServiceInstance instance;
    instance.set_id("si-" + std::to_string(s));
    instance.set_service_id("service-grafana");
    instance.set_plan_id("plan-standard");
    instance.add_device_ids("device-c6hq1gvnq2n3k1rtqf6g");
    (*instance.mutable_metadata())["region"] = "eu-central";
    (*instance.mutable_metadata())["port"] = std::to_string(3000 + s);
    store.addServiceInstance(instance);
  }
  storepb::Lambda reconfigLambda;
  reconfigLambda.set_id("reconfig-lambda");
  reconfigLambda.set_name("publish-endpoints");
  reconfigLambda.set_trigger_type_id(std::string(reconfig::kDeviceReconfigTriggerTypeId));
  store.addLambda(reconfigLambda);
  return device;
}

// Answers with the configuration it was given plus three endpoints, computed
// from the first event and kept.
fakes::FakeLambda::Handler publishEndpoints() {
  auto answer = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  return [answer, mutex](const std::string& event) {
    std::lock_guard lock(*mutex);
    if (answer->empty()) {
      const auto start = event.find(':') + 1;
      const auto end = event.rfind(",\"deviceId\"");
      corvane::device::v1::DeviceConfig config;
      if (!devicejson::readJson(event.substr(start, end - start), config).ok()) std::abort();
      for (int e = 0; e < 3; ++e) {
        auto* endpoint = config.add_endpoints();
        endpoint->set_id("endpoint-" + std::to_string(e));
        endpoint->set_name("http-" + std::to_string(e));
        endpoint->mutable_tcp()->set_port(static_cast<std::uint32_t>(8080 + e));
        endpoint->set_service_instance_id("si-0");
        endpoint->add_supported_protocol_schemes("http");
      }
      *answer = devicejson::writeJson(config).value();
    }
    return fakes::LambdaAnswer{.status = grpc::Status::OK, .eventJson = *answer};
  };
}

struct Measurement {
  double callsPerSecond;
  double cpuPerCall;  // seconds
};

template <typename Call>
Measurement measure(int concurrency, std::chrono::milliseconds duration, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) std::abort();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processCpuSeconds() - cpuBefore;
  return {static_cast<double>(calls.load()) / seconds, cpu / static_cast<double>(calls.load())};
}

}  // namespace

int main() {
  logging::standardLogger().setLevel(logging::Level::Error);
  fakes::FakeStore store;
  fakes::FakeLambda lambda;
  storepb::Device device = seed(store);
  lambda.setHandler("reconfig-lambda", publishEndpoints());
  fakes::LoopbackServer peers({&store, &lambda});
  reconfig::ReconfigGrpcServer engine(CallContext::background(), lambdapb::Lambda::NewStub(peers.channel()), nullptr,
                                      storepb::Store::NewStub(peers.channel()));
  fakes::LoopbackServer front({&engine});
  auto client = reconfigpb::Reconfig::NewStub(front.channel());

  auto reconfigure = [&client](std::string* configId = nullptr) {
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("device-c6hq1gvnq2n3k1rtqf6g");
    reconfigpb::ReconfigureDeviceResponse response;
    const bool ok = client->ReconfigureDevice(&context, request, &response).ok();
    if (configId != nullptr) *configId = response.device_config_id();
    return ok;
  };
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
  return 0;
}
