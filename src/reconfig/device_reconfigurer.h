#pragma once

#include <memory>
#include <string>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/reconfig/v1/reconfig_service.pb.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "reconfig/announcement.h"
#include "reconfig/config_generator.h"
#include "reconfig/reconfig_lambdas.h"
#include "reconfig/reconfig_stats.h"
#include "reconfig/write_back.h"
#include "store_client/store_gateway.h"

namespace corvane::reconfig {

namespace reconfigpb = corvane::reconfig::v1;

// A device's reconfiguration, step by step:
//   1. look up the device and the hash of its current configuration;
//   2. generate its configuration afresh (ConfigGenerator), let the
//      reconfiguration lambdas revise it (ReconfigLambdas), write back what
//      they published (WriteBack), and attach the records of its files;
//   3. have the Store keep it, which answers with its hash;
//   4. when the hash differs from the current one, or there was none,
//      announce the new configuration's id to the agent (Announcement).
// Each step is a task (peer_call/task.h): no thread waits while a peer
// answers. Read-only after construction and without per-call state.
class DeviceReconfigurer {
 public:
  // `lambdaClient` and `redisClient` may be absent.
  // `stats` may be null.
  DeviceReconfigurer(std::shared_ptr<const storeclient::StoreGateway> store,
                     std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                     std::shared_ptr<redis::RedisClient> redisClient, logging::FieldLogger log,
                     ReconfigStats* stats = nullptr);

  // The answer says whether the device's agent was told of a new
  // configuration, and which.
  Task<Result<reconfigpb::ReconfigureDeviceResponse>> reconfigureDevice(
      const CallContext& context, const reconfigpb::ReconfigureDeviceRequest& request) const;

  // Step 2: the configuration the Store is to keep.
  Task<Result<storepb::DeviceConfig>> generateConfig(const CallContext& context, const storepb::Device& device) const;

 private:
  // Counts a failure of the step named `step` and gives the error back.
  Error failedAt(std::string_view step, Error error) const;

  std::shared_ptr<const storeclient::StoreGateway> store_;
  ConfigGenerator generator_;
  ReconfigLambdas lambdas_;
  WriteBack writeBack_;
  Announcement announcement_;
  logging::FieldLogger log_;
  ReconfigStats* stats_;
};

}  // namespace corvane::reconfig
