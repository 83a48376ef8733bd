/*
 * Fills the fake Store with one device and the records around it, and builds the handler that
 * answers its reconfiguration lambda. The records are tied together only by their id strings, so
 * an id changed in one place has to change wherever it is named, the handler's "si-0" included.
 */
#include "realistic_device.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/device/v1/device_config.pb.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "reconfig/reconfig_grpc_server.h"

namespace corvane::bench {

namespace storepb = corvane::store::v1;

storepb::Device seedRealisticDevice(fakes::FakeStore& store) {
  storepb::Subscription subscription;
  subscription.set_id(std::string(reconfig::kDefaultSubscriptionId));
  subscription.set_capture_interval_millis(60000);
  subscription.set_metric_family_regex("^(node_cpu_seconds_total|node_memory_.*)$");
  store.putSubscription(subscription);

  storepb::Device device;
  device.set_id(kRealisticDeviceId);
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
    // Spreads the lambdas over the three trigger types: lambda-4 gets trigger-1. The even ones,
    // which apply, still reach all three, as 0, 4 and 2 show.
    lambda.set_trigger_type_id("trigger-" + std::to_string(i % 3));
    lambda.set_script_content_type("text/x-lua");
    // The dashes read as one long Lua comment, which brings each script to about 1.5 KB; the
    // number at the end keeps the scripts distinct.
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
    instance.add_device_ids(kRealisticDeviceId);
    (*instance.mutable_metadata())["region"] = "eu-central";
    (*instance.mutable_metadata())["port"] = std::to_string(3000 + s);
    store.addServiceInstance(instance);
  }
  storepb::Lambda reconfigLambda;
  // The benchmarks register publishEndpoints() under this same id.
  reconfigLambda.set_id("reconfig-lambda");
  reconfigLambda.set_name("publish-endpoints");
  reconfigLambda.set_trigger_type_id(std::string(reconfig::kDeviceReconfigTriggerTypeId));
  store.addLambda(reconfigLambda);
  return device;
}

fakes::FakeLambda::Handler publishEndpoints() {
  // Held by shared pointers, so that copies of the handler use one answer and one mutex.
  auto answer = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  return [answer, mutex](const std::string& event) {
    // Held until the answer has been copied out: calls arriving together wait while the first
    // computes it, and find it complete.
    std::lock_guard lock(*mutex);
    if (answer->empty()) {
      // Cuts the configuration out of the event as the text between the first colon and the last
      // ,"deviceId". For {"a":{"b":1},"deviceId":"d"} start is 5 and end is 12, which leaves
      // {"b":1}. Searching from the back keeps a deviceId inside the configuration from ending it
      // early.
      const auto start = event.find(':') + 1;
      const auto end = event.rfind(",\"deviceId\"");
      device::v1::DeviceConfig config;
      // An event that does not parse ends the process, so no benchmark goes on with an answer that
      // lacks the endpoints.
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

}  // namespace corvane::bench
