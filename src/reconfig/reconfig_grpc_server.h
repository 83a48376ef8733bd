#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "context/call_context.h"
#include "corvane/device/v1/device_config.pb.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "corvane/store/v1/endpoint.pb.h"
#include "corvane/store/v1/lambda.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "redis/client.h"
#include "util/generate_file.h"

namespace corvane::reconfig {

namespace storepb = corvane::store::v1;
namespace devicepb = corvane::device::v1;
namespace lambdapb = corvane::lambda::v1;
namespace reconfigpb = corvane::reconfig::v1;

// The subscription record every configuration carries.
inline constexpr std::string_view kDefaultSubscriptionId = "c1l3s8en8s3p9tqkiotg";
// The trigger type of the lambdas that revise every device's configuration.
inline constexpr std::string_view kDeviceReconfigTriggerTypeId = "ckqn07r7mmqir09pnqk0";

// The Reconfig service. Read-only after construction and without per-call
// state, so any number of calls may run on it at once; every peer call carries
// the incoming call's deadline and cancellation.
class ReconfigGrpcServer final : public reconfigpb::Reconfig::Service {
 public:
  // `lambdaClient` and `redisClient` may be absent.
  ReconfigGrpcServer(CallContext appCtx, std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                     std::shared_ptr<redis::RedisClient> redisClient,
                     std::shared_ptr<storepb::Store::StubInterface> storeClient,
                     const logging::Logger& logger = logging::standardLogger());

  grpc::Status Noop(grpc::ServerContext* context, const reconfigpb::NoopRequest* request,
                    reconfigpb::NoopResponse* response) override;
  grpc::Status ReconfigureDevice(grpc::ServerContext* context, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override;
  void Shutdown(const CallContext& context) const;

  // Reconfigures one device: the answer says whether its agent was told of a
  // new configuration, and which.
  Result<reconfigpb::ReconfigureDeviceResponse> reconfigureDevice(
      const CallContext& context, const reconfigpb::ReconfigureDeviceRequest& request) const;

  // Builds the device's configuration afresh from the Store's records, lets the
  // reconfiguration lambdas revise it, and stores what they published.
  Result<storepb::DeviceConfig> generateConfig(const CallContext& context, const storepb::Device& device) const;

  // Whether a lambda belongs in the device's configuration, by its run_at.
  static bool shouldDeployToDevice(const storepb::Lambda& lambda, const storepb::Device& device);

  // Lets every device-reconfiguration lambda revise `config`, one after the other.
  Status runLambdas(const CallContext& context, devicepb::DeviceConfig& config, const std::string& deviceId) const;

  // Stores the endpoint unless the Store already keeps one with its id.
  Status upsertEndpoint(const CallContext& context, const storepb::Endpoint& endpoint) const;

 private:
  void announce(const CallContext& context, const logging::FieldLogger& log, const std::string& deviceId,
                const std::string& configId) const;
  Result<storepb::FileInfo> upload(const CallContext& context, const util::GeneratedFile& file) const;
  void storeEndpoints(const CallContext& context, const devicepb::DeviceConfig& config,
                      const storepb::Device& device) const;
  void writeDashboardUrls(const CallContext& context, const storepb::DeviceConfig& config) const;

  CallContext appCtx_;
  std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient_;
  std::shared_ptr<redis::RedisClient> redisClient_;
  std::shared_ptr<storepb::Store::StubInterface> storeClient_;
  logging::FieldLogger log_;      // component ReconfigGrpcServer
  logging::FieldLogger utilLog_;  // component util
  util::GeneratedFile inspectLua_;
  util::GeneratedFile redisLua_;
};

}  // namespace corvane::reconfig
