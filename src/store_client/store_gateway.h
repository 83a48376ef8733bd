#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/store/v1/chassis.pb.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "corvane/store/v1/device_config_ops.pb.h"
#include "corvane/store/v1/endpoint.pb.h"
#include "corvane/store/v1/file_info.pb.h"
#include "corvane/store/v1/hat.pb.h"
#include "corvane/store/v1/lambda.pb.h"
#include "corvane/store/v1/lambda_trigger_type.pb.h"
#include "corvane/store/v1/service_instance.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "corvane/store/v1/subscription.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "store_client/file_upload.h"
#include "store_client/kept_file_stats.h"
#include "store_client/shared_uploads.h"

namespace corvane::storeclient {

// Every call a reconfiguration makes to the Store, each under the incoming
// call's deadline and cancellation, each a task that holds no thread while
// the Store answers (peer_call/task.h). A failure is the Store's status,
// unchanged; an answer that lacks the record asked for is a local failure
// ("the Store answered without the <record>"). Logging of failures is the
// caller's, except for file uploads, which log as the "util" component.
// Read-only after construction: any number of calls may use it at once.
//
// Its calls are virtual so that a variant can stand in for it, such as the
// RecordingStoreGateway of a preview, which reads through this one and
// records the writes instead of making them.
class StoreGateway {
 public:
  // `stats` may be null; it must outlive the gateway.
  StoreGateway(std::shared_ptr<corvane::store::v1::Store::StubInterface> store, logging::FieldLogger uploadLog,
               KeptFileStats* stats = nullptr);
  virtual ~StoreGateway() = default;
  StoreGateway(const StoreGateway&) = delete;
  StoreGateway& operator=(const StoreGateway&) = delete;

  virtual Task<Result<corvane::store::v1::Device>> findDevice(const CallContext& context, const std::string& id) const;

  // The device's current configuration's answer: the record when the Store
  // keeps one, and its hash. NOT_FOUND is a failure like any other here.
  virtual Task<Result<corvane::store::v1::FindDeviceConfigResponse>> findDeviceConfig(const CallContext& context,
                                                                        const std::string& id) const;

  // Keeps the configuration unless the Store has an identical one, and answers
  // with the one it keeps and its hash.
  virtual Task<Result<corvane::store::v1::CreateOrFindDeviceConfigResponse>> createOrFindDeviceConfig(
      const CallContext& context, corvane::store::v1::DeviceConfig config) const;

  virtual Task<Result<corvane::store::v1::Chassis>> findChassis(const CallContext& context, const std::string& id) const;
  virtual Task<Result<corvane::store::v1::Subscription>> findSubscription(const CallContext& context,
                                                                    const std::string& id) const;
  virtual Task<Result<corvane::store::v1::Hat>> findHat(const CallContext& context, const std::string& id) const;

  // Every lambda, or those of one trigger type when it is given.
  virtual Task<Result<std::vector<corvane::store::v1::Lambda>>> findLambdas(
      const CallContext& context, const std::optional<std::string>& triggerTypeId = std::nullopt) const;
  virtual Task<Result<corvane::store::v1::LambdaTriggerType>> findLambdaTriggerType(const CallContext& context,
                                                                      const std::string& id) const;

  virtual Task<Result<std::vector<corvane::store::v1::ServiceInstance>>> findServiceInstancesOfDevice(
      const CallContext& context, const std::string& deviceId) const;
  virtual Task<Result<corvane::store::v1::ServiceInstance>> findServiceInstance(const CallContext& context,
                                                                  const std::string& id) const;
  virtual Task<Status> updateServiceInstance(const CallContext& context, corvane::store::v1::ServiceInstance record) const;

  // Whether the Store keeps an endpoint with this id (NOT_FOUND answers false).
  virtual Task<Result<bool>> keepsEndpoint(const CallContext& context, const std::string& id) const;
  // Stores the endpoint unless the Store already keeps one with its id
  // (keepsEndpoint).
  virtual Task<Status> upsertEndpoint(const CallContext& context, const corvane::store::v1::Endpoint& endpoint) const;

  virtual Task<Result<std::vector<corvane::store::v1::FileInfo>>> findFileInfos(const CallContext& context,
                                                                  const std::vector<std::string>& ids) const;

  // The Store's record of a file with this name and contents, uploaded when
  // the Store does not keep one yet (see GenerateFileFromContents). Calls
  // that want the same file at the same time share one look-up and one
  // upload (see SharedUploads); a call that waited for another's logs
  // "Shared another call's upload of the same file" at debug level.
  virtual Task<Result<corvane::store::v1::FileInfo>> keepFile(const CallContext& context, const GeneratedFile& file) const;
  // The flights of keepFile() under way.
  const SharedUploads& sharedUploads() const { return uploads_; }

 protected:
  corvane::store::v1::Store::StubInterface& store() const { return *store_; }
  const logging::FieldLogger& uploadLog() const { return uploadLog_; }

 private:
  std::shared_ptr<corvane::store::v1::Store::StubInterface> store_;
  logging::FieldLogger uploadLog_;
  KeptFileStats* stats_;
  mutable SharedUploads uploads_;
};

}  // namespace corvane::storeclient
