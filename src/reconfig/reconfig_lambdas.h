#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/device/v1/device_config.pb.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "reconfig/reconfig_stats.h"
#include "store_client/store_gateway.h"

namespace corvane::reconfig {

namespace devicepb = corvane::device::v1;
namespace lambdapb = corvane::lambda::v1;

// The trigger type of the lambdas that revise every device's configuration.
inline constexpr std::string_view kDeviceReconfigTriggerTypeId = "ckqn07r7mmqir09pnqk0";

// The platform's reconfiguration lambdas, run through the Lambda service.
class ReconfigLambdas {
 public:
  // `lambdaClient` may be absent; then a configuration can only be revised
  // while the Store keeps no reconfiguration lambda.
  ReconfigLambdas(std::shared_ptr<const storeclient::StoreGateway> store,
                  std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                  logging::FieldLogger log, ReconfigStats* stats = nullptr);

  // Lets every reconfiguration lambda revise `config`, one after the other:
  // each gets {"config":<the configuration>,"deviceId":"<id>"} and answers
  // with the whole new configuration, or with nothing to leave it as it is.
  Task<Status> revise(const CallContext& context, devicepb::DeviceConfig& config, const std::string& deviceId) const;

 private:
  void count(std::string_view outcome) const;

  std::shared_ptr<const storeclient::StoreGateway> store_;
  std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient_;
  logging::FieldLogger log_;
  ReconfigStats* stats_;  // may be null
};

}  // namespace corvane::reconfig
