#pragma once

#include <memory>
#include <string_view>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "corvane/store/v1/lambda.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "store_client/store_gateway.h"

namespace corvane::reconfig {

namespace storepb = corvane::store::v1;

// The subscription record every configuration carries.
inline constexpr std::string_view kDefaultSubscriptionId = "c1l3s8en8s3p9tqkiotg";

// Whether a lambda belongs in the device's configuration, by its run_at: for
// every device, for this device by id, or for devices that carry every one of
// its tags. Lambdas of the control plane and lambdas without run_at do not.
bool shouldDeployToDevice(const storepb::Lambda& lambda, const storepb::Device& device);

// Builds a device's configuration afresh from the Store's records: its chassis,
// the default subscription, its hat, the embedded Lua modules, the lambdas
// and trigger types that run at it (their scripts kept as files), and its
// service instances. The configuration lists the ids of the files it refers
// to; their records are attached by attachFileInfos once the lambdas have had
// their say. Each failure is logged and ends the generation.
class ConfigGenerator {
 public:
  ConfigGenerator(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log);

  Task<Result<storepb::DeviceConfig>> generate(const CallContext& context, const storepb::Device& device) const;

  // Replaces the configuration's file ids by the same ids without blanks and
  // repeats, and attaches the Store's records of those files.
  Task<Status> attachFileInfos(const CallContext& context, storepb::DeviceConfig& config) const;

 private:
  using LuaModule = storepb::DeviceConfig::LuaModule;
  struct LuaModules {
    LuaModule inspect;
    LuaModule redis;
  };

  Task<Status> addChassisAndSubscription(const CallContext& context, const storepb::Device& device,
                                   storepb::DeviceConfig& config) const;
  Task<Status> addHat(const CallContext& context, const storepb::Device& device, storepb::DeviceConfig& config) const;
  Task<Result<LuaModules>> addLuaModules(const CallContext& context, storepb::DeviceConfig& config) const;
  Task<Status> addLambdas(const CallContext& context, const storepb::Device& device, const LuaModules& modules,
                    storepb::DeviceConfig& config) const;
  Task<Status> addLambdaTriggerTypes(const CallContext& context, const std::vector<std::string>& triggerTypeIds,
                               const LuaModules& modules, storepb::DeviceConfig& config) const;
  Task<Status> addServiceInstances(const CallContext& context, const storepb::Device& device,
                             storepb::DeviceConfig& config) const;

  // Logs the failure of a step and gives it back.
  Error failed(Error error, std::string_view message) const;

  std::shared_ptr<const storeclient::StoreGateway> store_;
  logging::FieldLogger log_;
  storeclient::GeneratedFile inspectLua_;
  storeclient::GeneratedFile redisLua_;
};

}  // namespace corvane::reconfig
