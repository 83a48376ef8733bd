/*
 * Wraps the Store's calls as coroutines: each builds a request, awaits callPeer on the callback
 * interface and unwraps the answer into a record, a vector, a bool or a Status. Errors from the
 * call are passed on unchanged, and single-record answers are also checked for the record. Keeping
 * a file takes a longer path, through the shared flights to GenerateFileFromContents, and the role
 * that comes back decides what is logged and counted.
 */
#include "store_client/store_gateway.h"

#include <iterator>
#include <utility>

#include "peer_call/peer_call.h"
#include "corvane/store/v1/chassis_ops.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "corvane/store/v1/endpoint_ops.pb.h"
#include "corvane/store/v1/file_info_ops.pb.h"
#include "corvane/store/v1/hat_ops.pb.h"
#include "corvane/store/v1/lambda_ops.pb.h"
#include "corvane/store/v1/lambda_trigger_type_ops.pb.h"
#include "corvane/store/v1/service_instance_ops.pb.h"
#include "corvane/store/v1/subscription_ops.pb.h"

namespace corvane::storeclient {
namespace {

namespace storepb = corvane::store::v1;
using Stub = storepb::Store::StubInterface;
using Async = Stub::async_interface;

// The record an answer carries, or a failure naming what is missing.
template <typename Response, typename Record>
Result<Record> recordOf(Result<Response> answer, bool (Response::*has)() const, Record* (Response::*take)(),
                        std::string_view what) {
  if (!answer.ok()) return answer.error();
  // This test has to come before `take`: protobuf's mutable_ accessors create an empty record when
  // the field is unset, which would pass for a real one. The text reads, for instance, "the Store
  // answered without the device record".
  if (!((*answer).*has)()) return Error::local("the Store answered without the " + std::string(what));
  return std::move(*((*answer).*take)());
}

// Moves the records out and leaves emptied ones behind, so it is meant for an answer that is about
// to be dropped.
template <typename Record>
std::vector<Record> toVector(google::protobuf::RepeatedPtrField<Record>& records) {
  return {std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())};
}

}  // namespace

// `stats` may be null and is not owned; when given, it must outlive the gateway's calls.
StoreGateway::StoreGateway(std::shared_ptr<Stub> store, logging::FieldLogger uploadLog,
                           KeptFileStats* stats)
    : store_(std::move(store)), uploadLog_(std::move(uploadLog)), stats_(stats) {}

// A coroutine does not copy what its reference parameters refer to, so `context` and `id` must
// live until the task is done. The same holds for the other methods here.
Task<Result<storepb::Device>> StoreGateway::findDevice(const CallContext& context, const std::string& id) const {
  storepb::FindDeviceRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindDevice, std::move(request)), &storepb::FindDeviceResponse::has_device,
                  &storepb::FindDeviceResponse::mutable_device, "device record");
}

Task<Result<storepb::FindDeviceConfigResponse>> StoreGateway::findDeviceConfig(const CallContext& context,
                                                                         const std::string& id) const {
  storepb::FindDeviceConfigRequest request;
  request.set_id(id);
  // The whole response is returned without a check for a record, so the caller has to test the
  // fields it needs.
  co_return co_await callPeer(context, *store_->async(), &Async::FindDeviceConfig, std::move(request));
}

Task<Result<storepb::CreateOrFindDeviceConfigResponse>> StoreGateway::createOrFindDeviceConfig(
    const CallContext& context, storepb::DeviceConfig config) const {
  storepb::CreateOrFindDeviceConfigRequest request;
  *request.mutable_device_config() = std::move(config);
  // As in findDeviceConfig, the response comes back whole and its fields are unchecked.
  co_return co_await callPeer(context, *store_->async(), &Async::CreateOrFindDeviceConfig, std::move(request));
}

Task<Result<storepb::Chassis>> StoreGateway::findChassis(const CallContext& context, const std::string& id) const {
  storepb::FindChassisRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindChassis, std::move(request)), &storepb::FindChassisResponse::has_chassis,
                  &storepb::FindChassisResponse::mutable_chassis, "chassis record");
}

Task<Result<storepb::Subscription>> StoreGateway::findSubscription(const CallContext& context, const std::string& id) const {
  storepb::FindSubscriptionRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindSubscription, std::move(request)),
                  &storepb::FindSubscriptionResponse::has_subscription,
                  &storepb::FindSubscriptionResponse::mutable_subscription, "subscription record");
}

Task<Result<storepb::Hat>> StoreGateway::findHat(const CallContext& context, const std::string& id) const {
  storepb::FindHatRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindHat, std::move(request)), &storepb::FindHatResponse::has_hat,
                  &storepb::FindHatResponse::mutable_hat, "hat record");
}

Task<Result<std::vector<storepb::Lambda>>> StoreGateway::findLambdas(const CallContext& context,
                                                                const std::optional<std::string>& triggerTypeId) const {
  storepb::FindLambdasRequest request;
  // Without a trigger type the filter stays unset, which differs on the wire from a filter with an
  // empty id.
  if (triggerTypeId) request.mutable_filter()->set_trigger_type_id(*triggerTypeId);
  auto answer = co_await callPeer(context, *store_->async(), &Async::FindLambdas, std::move(request));
  if (!answer.ok()) co_return answer.error();
  // An empty list is a success with an empty vector, not an error.
  co_return toVector(*answer->mutable_lambdas());
}

Task<Result<storepb::LambdaTriggerType>> StoreGateway::findLambdaTriggerType(const CallContext& context,
                                                                       const std::string& id) const {
  storepb::FindLambdaTriggerTypeRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindLambdaTriggerType, std::move(request)),
                  &storepb::FindLambdaTriggerTypeResponse::has_lambda_trigger_type,
                  &storepb::FindLambdaTriggerTypeResponse::mutable_lambda_trigger_type, "lambda trigger type");
}

Task<Result<std::vector<storepb::ServiceInstance>>> StoreGateway::findServiceInstancesOfDevice(
    const CallContext& context, const std::string& deviceId) const {
  storepb::FindServiceInstancesRequest request;
  request.mutable_filter()->set_device_id(deviceId);
  auto answer = co_await callPeer(context, *store_->async(), &Async::FindServiceInstances, std::move(request));
  if (!answer.ok()) co_return answer.error();
  co_return toVector(*answer->mutable_service_instances());
}

Task<Result<storepb::ServiceInstance>> StoreGateway::findServiceInstance(const CallContext& context,
                                                                   const std::string& id) const {
  storepb::FindServiceInstanceRequest request;
  request.set_id(id);
  co_return recordOf(co_await callPeer(context, *store_->async(), &Async::FindServiceInstance, std::move(request)),
                  &storepb::FindServiceInstanceResponse::has_service_instance,
                  &storepb::FindServiceInstanceResponse::mutable_service_instance, "service instance record");
}

Task<Status> StoreGateway::updateServiceInstance(const CallContext& context, storepb::ServiceInstance record) const {
  storepb::UpdateServiceInstanceRequest request;
  *request.mutable_service_instance() = std::move(record);
  auto answer = co_await callPeer(context, *store_->async(), &Async::UpdateServiceInstance, std::move(request));
  // Only success or failure matters here; the contents of the answer are dropped.
  if (!answer.ok()) co_return answer.error();
  co_return Status::success();
}

// Three outcomes: true when the Store answers OK, false on NOT_FOUND, and an error for other
// failures. Callers must test for the error before they read the bool.
Task<Result<bool>> StoreGateway::keepsEndpoint(const CallContext& context, const std::string& id) const {
  storepb::FindEndpointRequest request;
  request.set_id(id);
  auto found = co_await callPeer(context, *store_->async(), &Async::FindEndpoint, std::move(request));
  if (found.ok()) co_return true;
  if (IsGrpcError(found.error(), grpc::StatusCode::NOT_FOUND)) co_return false;
  co_return found.error();
}

// An endpoint already kept under this id is left as it is: the other fields are neither compared
// nor sent. Creation is tried only after a definite "not found", never after a failed look-up.
Task<Status> StoreGateway::upsertEndpoint(const CallContext& context, const storepb::Endpoint& endpoint) const {
  auto kept = co_await keepsEndpoint(context, endpoint.id());
  if (!kept.ok()) co_return kept.error();
  if (*kept) co_return Status::success();
  // `endpoint` is read again here, after a suspension, and copied because it belongs to the
  // caller.
  storepb::CreateEndpointRequest create;
  *create.mutable_endpoint() = endpoint;
  auto created = co_await callPeer(context, *store_->async(), &Async::CreateEndpoint, std::move(create));
  if (!created.ok()) co_return created.error();
  co_return Status::success();
}

Task<Result<std::vector<storepb::FileInfo>>> StoreGateway::findFileInfos(const CallContext& context,
                                                                  const std::vector<std::string>& ids) const {
  storepb::FindFileInfosRequest request;
  *request.mutable_filter()->mutable_ids() = {ids.begin(), ids.end()};
  // The answer is not matched against `ids`: an id without a record raises no error, and the
  // records keep the order the Store gave them.
  auto answer = co_await callPeer(context, *store_->async(), &Async::FindFileInfos, std::move(request));
  if (!answer.ok()) co_return answer.error();
  co_return toVector(*answer->mutable_file_infos());
}

Task<Result<storepb::FileInfo>> StoreGateway::keepFile(const CallContext& context, const GeneratedFile& file) const {
  SharedUploads::Role role = SharedUploads::Role::Led;
  // The lambda captures by reference, which holds because this frame stays suspended until run()
  // is done. When a follower has to try again and becomes the leader, its own lambda runs, with
  // its own context and deadline.
  auto kept = co_await uploads_.run(
      context, file, [&] { return GenerateFileFromContents(context, *store_, file, uploadLog_, stats_); }, &role);
  // GenerateFileFromContents has already logged and counted for the leader; going on would count
  // the file twice.
  if (role == SharedUploads::Role::Led) co_return kept;
  const auto log = uploadLog_.withField("file", file.filename);
  // The error is this call's own deadline or cancellation, which the leader knows nothing of, so
  // it is logged here.
  if (role == SharedUploads::Role::StoppedWaiting) {
    log.withError(kept.error()).error("Failed waiting for another call's upload of the same file");
    co_return kept;
  }
  if (!kept.ok()) co_return kept;  // the leader logged its failure
  log.debug("Shared another call's upload of the same file");
  // False even when the leader uploaded the file, since this call sent nothing. Three simultaneous
  // calls for a new file that succeed in one flight count one true and two false.
  if (stats_ != nullptr) stats_->fileKept(false);
  co_return kept;
}

}  // namespace corvane::storeclient
