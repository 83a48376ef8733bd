#pragma once

#include <memory>

#include "peer_call/answer_call.h"
#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "reconfig/device_reconfigurer.h"
#include "reconfig/reconfig_stats.h"
#include "redis/client.h"

namespace corvane::reconfig {

// The ReconfigureDevice calls in progress at once; a call beyond them is
// answered RESOURCE_EXHAUSTED at once. A call in progress holds no thread
// while it waits on the Store and the Lambda service, but it holds its
// request, the device's records and the configuration being built, and the
// peer calls it has open: tens of kilobytes for a device with tens of
// lambdas and files, so 128 calls hold a few megabytes. The platform's
// callers send far fewer at once (a rollout runs 32), and at tens of
// milliseconds a call 128 in progress are thousands of reconfigurations a
// second.
inline constexpr int kMaxReconfigureCallsInProgress = 128;

// The Reconfig service: the gRPC face of DeviceReconfigurer. It logs as the
// component "ReconfigGrpcServer" (the Store's file uploads as "util").
// Both calls are answered on gRPC's callback API: Noop at once, and
// ReconfigureDevice as a task (peer_call/task.h) that holds no thread while
// it waits on its peers; every peer call carries the incoming call's
// deadline and cancellation. At most kMaxReconfigureCallsInProgress
// ReconfigureDevice calls are in progress at once.
class ReconfigGrpcServer final
    : public reconfigpb::Reconfig::WithCallbackMethod_Noop<
          reconfigpb::Reconfig::WithCallbackMethod_ReconfigureDevice<reconfigpb::Reconfig::Service>> {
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
  // Beyond kMaxReconfigureCallsInProgress, answered RESOURCE_EXHAUSTED at once.
  grpc::ServerUnaryReactor* ReconfigureDevice(grpc::CallbackServerContext* context,
                                              const reconfigpb::ReconfigureDeviceRequest* request,
                                              reconfigpb::ReconfigureDeviceResponse* response) override;
  void Shutdown(const CallContext& context) const;

  // ReconfigureDevice without gRPC around it.
  Task<Result<reconfigpb::ReconfigureDeviceResponse>> reconfigureDevice(
      CallContext context, const reconfigpb::ReconfigureDeviceRequest& request) const;

  // The ReconfigureDevice calls in progress now.
  int callsInProgress() const { return callsInProgress_.count(); }

 private:
  CallsInProgress callsInProgress_{kMaxReconfigureCallsInProgress};
  CallContext appCtx_;
  logging::FieldLogger log_;  // component ReconfigGrpcServer
  DeviceReconfigurer reconfigurer_;
};

}  // namespace corvane::reconfig
