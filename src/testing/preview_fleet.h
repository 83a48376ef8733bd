#pragma once

// A small fleet on the fake Store and Lambda service, served on loopback, for
// the tests of previews: device d-1 with a service instance, the embedded Lua
// modules kept already, a lambda that runs at every device and whose script
// the Store has not kept yet, and a reconfiguration lambda that publishes an
// endpoint and a dashboard URL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "lua_libs/lua_libs.h"
#include "reconfig/reconfig_grpc_server.h"
#include "reconfig/reconfig_lambdas.h"
#include "testing/log_capture.h"

namespace corvane::preview::testing {

namespace storepb = corvane::store::v1;
namespace lambdapb = corvane::lambda::v1;

inline constexpr const char* kBlinkScript = "print('blink')";                 // 14 bytes
inline constexpr const char* kBlinkMd5 = "6efc4042693580190a4723d400c7c645";  // its MD5 digest
inline constexpr const char* kSubscriptionId = "c1l3s8en8s3p9tqkiotg";

// The Store's calls that change it.
inline const std::vector<std::string> kStoreWrites = {"CreateOrFindDeviceConfig", "UpdateServiceInstance",
                                                      "CreateEndpoint", "StreamUploadedFile"};

class PreviewFleet {
 public:
  PreviewFleet() {
    store_.putSubscription(subscription(60000));
    store_.putDevice(device());
    storepb::ServiceInstance instance;
    instance.set_id("si-1");
    instance.set_service_id("grafana");
    instance.add_device_ids("d-1");
    store_.addServiceInstance(instance);
    store_.addFile("inspect.lua", std::string(lua_libs::inspectLua()));
    store_.addFile("redis.lua", std::string(lua_libs::redisLua()));

    storepb::Lambda blink;
    blink.set_id("l-blink");
    blink.set_name("blink");
    blink.set_script(kBlinkScript);
    blink.mutable_run_at()->set_all_devices(true);
    store_.addLambda(blink);

    storepb::Lambda publish;
    publish.set_id("l-publish");
    publish.set_name("publish");
    publish.set_trigger_type_id(std::string(reconfig::kDeviceReconfigTriggerTypeId));
    store_.addLambda(publish);
    lambda_.setHandler("l-publish", [](const std::string& eventJson) {
      nlohmann::json config = nlohmann::json::parse(eventJson)["config"];
      config["endpoints"] = nlohmann::json::array({{{"id", "ep-1"}, {"name", "web"}, {"tcp", {{"port", 80}}}}});
      config["serviceInstances"][0]["dashboardUrl"] = "http://d-1/";
      return fakes::LambdaAnswer{grpc::Status::OK, config.dump()};
    });
  }

  static storepb::Subscription subscription(std::uint32_t intervalMillis) {
    storepb::Subscription record;
    record.set_id(kSubscriptionId);
    record.set_metric_family_regex("^node_");
    record.set_capture_interval_millis(intervalMillis);
    return record;
  }

  static storepb::Device device(std::optional<std::string> configId = std::nullopt) {
    storepb::Device record;
    record.set_id("d-1");
    record.set_agent_id("agent-1");
    if (configId) record.set_config_id(*configId);
    return record;
  }

  // Reconfigures d-1 for real and moves it to the configuration kept, as its
  // agent would; gives that configuration's id.
  std::string reconfigureForReal(const logging::Logger& logger) {
    const reconfig::ReconfigGrpcServer server(CallContext::background(), lambdapb::Lambda::NewStub(peers_.channel()),
                                              nullptr, storepb::Store::NewStub(peers_.channel()), logger);
    reconfig::reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("d-1");
    auto answer = syncWait(server.reconfigureDevice(CallContext::background(), request));
    if (!answer.ok() || !answer->device_was_reconfigured()) throw std::runtime_error("the reconfiguration failed");
    store_.putDevice(device(answer->device_config_id()));
    return answer->device_config_id();
  }

  // The calls that change the Store, of all it received so far.
  std::vector<std::string> writesTheStoreSaw() const {
    std::vector<std::string> writes;
    for (const auto& method : store_.methods()) {
      if (std::find(kStoreWrites.begin(), kStoreWrites.end(), method) != kStoreWrites.end()) writes.push_back(method);
    }
    return writes;
  }

  fakes::FakeStore store_;
  fakes::FakeLambda lambda_;
  fakes::LoopbackServer peers_{{&store_, &lambda_}};
};

}  // namespace corvane::preview::testing
