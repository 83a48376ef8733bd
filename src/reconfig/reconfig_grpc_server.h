#pragma once

#include <memory>

#include "peer_call/call_context.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "reconfig/device_reconfigurer.h"
#include "reconfig/reconfig_stats.h"
#include "redis/client.h"

namespace corvane::reconfig {

// The Reconfig service: the gRPC face of DeviceReconfigurer. It logs as the
// component "ReconfigGrpcServer" (the Store's file uploads as "util").
// Read-only after construction and without per-call state, so any number of
// calls may run on it at once; every peer call carries the incoming call's
// deadline and cancellation. Noop waits on nothing, so it is answered on
// gRPC's callback API, where it holds no server thread and costs no thread
// hand-off; ReconfigureDevice waits on its peers, on a server thread.
class ReconfigGrpcServer final : public reconfigpb::Reconfig::WithCallbackMethod_Noop<reconfigpb::Reconfig::Service> {
 public:
  // `lambdaClient` and `redisClient` may be absent; `stats` (the steps'
  // counts) and `fileStats` (the files kept by the Store) may be null.
  ReconfigGrpcServer(CallContext appCtx, std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                     std::shared_ptr<redis::RedisClient> redisClient,
                     std::shared_ptr<storepb::Store::StubInterface> storeClient,
                     const logging::Logger& logger = logging::standardLogger(),
                     ReconfigStats* stats = nullptr, storeclient::KeptFileStats* fileStats = nullptr);

  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context, const reconfigpb::NoopRequest* request,
                                 reconfigpb::NoopResponse* response) override;
  grpc::Status ReconfigureDevice(grpc::ServerContext* context, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override;
  void Shutdown(const CallContext& context) const;

  // ReconfigureDevice without gRPC around it.
  Result<reconfigpb::ReconfigureDeviceResponse> reconfigureDevice(
      const CallContext& context, const reconfigpb::ReconfigureDeviceRequest& request) const;

 private:
  CallContext appCtx_;
  logging::FieldLogger log_;  // component ReconfigGrpcServer
  DeviceReconfigurer reconfigurer_;
};

}  // namespace corvane::reconfig
