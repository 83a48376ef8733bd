/*
 * Answers the gRPC calls of a Store from a RecordStore. The usual path of a call is a debug line,
 * one request to records_ and a move of the result into the response; failures leave through
 * failed, which logs the status and returns it. Lookups answer in two layers, the outer one for an
 * error of the store and the inner one for a record that is not there, which becomes NOT_FOUND.
 * gRPC's synchronous server runs handlers on several threads at once, so records_ has to bear
 * concurrent calls.
 */
#include "dev_store/dev_store_service.h"

namespace corvane::devstore {
namespace {

// For the kind "service instance" and the id "si-1" the message reads "service instance si-1 not
// found".
grpc::Status notFound(std::string_view kind, const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kind) + " " + id + " not found");
}

// Refusing a filter tells the caller that it was not applied; ignoring it would return records the
// caller meant to leave out. For FindLambdas and "name" the message reads "FindLambdas: the
// development Store does not filter by name".
grpc::Status unsupportedFilter(std::string_view method, std::string_view field) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + ": the development Store does not filter by " +
                                                           std::string(field));
}

}  // namespace

DevStoreService::DevStoreService(RecordStore& records, const logging::Logger& logger)
    : records_(records), log_(logger.component("dev-store")) {}

// Hands the status back unchanged, so that a handler can log and leave in one return statement.
// NOT_FOUND stays at debug level because a lookup that misses is an ordinary answer; other codes
// are warnings.
grpc::Status DevStoreService::failed(std::string_view method, grpc::Status status) const {
  const auto entry = log_.withField("method", method)
                         .withField("code", statusCodeName(status.error_code()))
                         .withField("error", status.error_message());
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
    entry.debug("Failed Store call");
  } else {
    entry.warn("Failed Store call");
  }
  return status;
}

// Converts first and then takes the path above, so the log shows the same code and message as the
// caller gets.
grpc::Status DevStoreService::failed(std::string_view method, const Error& error) const {
  return failed(method, error.toGrpcStatus());
}

// Shared body of the lookups that need nothing but an id and one record. Record is deduced from
// `out`, while `kind` is plain text: the compiler does not check that the two belong together, so
// each caller must pair them correctly. `out` points into the response and is filled in place.
template <typename Record>
grpc::Status DevStoreService::findRecord(std::string_view method, std::string_view kind, const std::string& id,
                                         Record* out) {
  log_.withField("method", method).withField("id", id).debug("Store call");
  auto found = records_.find(kind, id, *out);
  // This is a failure of the store itself; the next line handles a lookup that worked and found no
  // such record.
  if (!found) return failed(method, found.error());
  if (!*found) return failed(method, notFound(kind, id));
  return grpc::Status::OK;
}

// Does not touch records_, so OK says that the server answers calls and nothing about the state of
// the store.
grpc::Status DevStoreService::Noop(grpc::ServerContext*, const storepb::NoopRequest*, storepb::NoopResponse*) {
  log_.withField("method", "Noop").debug("Store call");
  return grpc::Status::OK;
}

grpc::Status DevStoreService::FindDevice(grpc::ServerContext*, const storepb::FindDeviceRequest* request,
                                         storepb::FindDeviceResponse* response) {
  // mutable_device creates the submessage inside the response, which keeps ownership. After a miss
  // it stays there unused, since gRPC sends no response message with a failed unary call.
  return findRecord("FindDevice", kDevice, request->id(), response->mutable_device());
}

grpc::Status DevStoreService::FindChassis(grpc::ServerContext*, const storepb::FindChassisRequest* request,
                                          storepb::FindChassisResponse* response) {
  return findRecord("FindChassis", kChassis, request->id(), response->mutable_chassis());
}

grpc::Status DevStoreService::FindSubscription(grpc::ServerContext*, const storepb::FindSubscriptionRequest* request,
                                               storepb::FindSubscriptionResponse* response) {
  return findRecord("FindSubscription", kSubscription, request->id(), response->mutable_subscription());
}

grpc::Status DevStoreService::FindHat(grpc::ServerContext*, const storepb::FindHatRequest* request,
                                      storepb::FindHatResponse* response) {
  return findRecord("FindHat", kHat, request->id(), response->mutable_hat());
}

grpc::Status DevStoreService::FindLambdaTriggerType(grpc::ServerContext*,
                                                    const storepb::FindLambdaTriggerTypeRequest* request,
                                                    storepb::FindLambdaTriggerTypeResponse* response) {
  return findRecord("FindLambdaTriggerType", kLambdaTriggerType, request->id(),
                    response->mutable_lambda_trigger_type());
}

// Looks under the same kind that CreateEndpoint inserts under, so the two must go on using the
// same constant.
grpc::Status DevStoreService::FindEndpoint(grpc::ServerContext*, const storepb::FindEndpointRequest* request,
                                           storepb::FindEndpointResponse* response) {
  return findRecord("FindEndpoint", kEndpoint, request->id(), response->mutable_endpoint());
}

// Does not go through findRecord because the store gives a hash along with the configuration, and
// the response carries both.
grpc::Status DevStoreService::FindDeviceConfig(grpc::ServerContext*, const storepb::FindDeviceConfigRequest* request,
                                               storepb::FindDeviceConfigResponse* response) {
  constexpr std::string_view method = "FindDeviceConfig";
  log_.withField("method", method).withField("id", request->id()).debug("Store call");
  auto found = records_.findConfig(request->id());
  if (!found) return failed(method, found.error());
  // Must come before the dereferences below: the Result can be a success and still hold an empty
  // optional.
  if (!found->has_value()) return failed(method, notFound("device config", request->id()));
  *response->mutable_device_config() = std::move((*found)->config);
  // The hash is a field of its own beside the configuration, so moving the configuration out has
  // left it intact.
  response->set_hash_md5((*found)->hash);
  return grpc::Status::OK;
}

// The store decides whether the configuration is new or known, and the response does not tell the
// two cases apart. It carries the stored configuration, whose id and hash come from the store's
// answer and not from the request.
grpc::Status DevStoreService::CreateOrFindDeviceConfig(grpc::ServerContext*,
                                                       const storepb::CreateOrFindDeviceConfigRequest* request,
                                                       storepb::CreateOrFindDeviceConfigResponse* response) {
  constexpr std::string_view method = "CreateOrFindDeviceConfig";
  auto stored = records_.createOrFindConfig(request->device_config());
  if (!stored) return failed(method, stored.error());
  // Logged after the store call, unlike in the other lookups, because the id is taken from the
  // stored configuration. A call that fails leaves only the line written by failed.
  log_.withField("method", method).withField("id", stored->config.id()).debug("Store call");
  *response->mutable_device_config() = std::move(stored->config);
  response->set_hash_md5(stored->hash);
  return grpc::Status::OK;
}

// Supports the trigger type as its one filter. Of several unsupported fields, the first one tested
// is named in the error.
grpc::Status DevStoreService::FindLambdas(grpc::ServerContext*, const storepb::FindLambdasRequest* request,
                                          storepb::FindLambdasResponse* response) {
  constexpr std::string_view method = "FindLambdas";
  log_.withField("method", method).debug("Store call");
  // Stays empty without a filter or without a trigger type in it, and the store is then given
  // nothing to narrow by.
  std::optional<std::string> triggerTypeId;
  if (request->has_filter()) {
    const auto& filter = request->filter();
    // These tests ask whether a field is present, not what it holds, so a name set to the empty
    // string is refused as well.
    if (filter.has_name()) return failed(method, unsupportedFilter(method, "name"));
    if (filter.has_owner_team_id()) return failed(method, unsupportedFilter(method, "owner_team_id"));
    if (filter.has_owner_account_id()) return failed(method, unsupportedFilter(method, "owner_account_id"));
    if (filter.has_service_id()) return failed(method, unsupportedFilter(method, "service_id"));
    if (filter.has_owner_account_id_or_one_of_owner_team_ids()) {
      return failed(method, unsupportedFilter(method, "owner_account_id_or_one_of_owner_team_ids"));
    }
    // A trigger type set to the empty string is passed on as a condition and is not treated as
    // absent.
    if (filter.has_trigger_type_id()) triggerTypeId = filter.trigger_type_id();
  }
  auto lambdas = records_.lambdas(triggerTypeId);
  if (!lambdas) return failed(method, lambdas.error());
  // The vector belongs to this call, so its elements can be moved out; the response keeps the
  // store's order.
  for (auto& lambda : *lambdas) *response->add_lambdas() = std::move(lambda);
  return grpc::Status::OK;
}

grpc::Status DevStoreService::FindServiceInstances(grpc::ServerContext*,
                                                   const storepb::FindServiceInstancesRequest* request,
                                                   storepb::FindServiceInstancesResponse* response) {
  constexpr std::string_view method = "FindServiceInstances";
  log_.withField("method", method).debug("Store call");
  // Needs no has_filter test: protobuf gives a default instance for an unset message, in which no
  // field is present, so the refusals below pass it and no device id is set.
  const auto& filter = request->filter();
  if (filter.has_created_by_account_id()) return failed(method, unsupportedFilter(method, "created_by_account_id"));
  if (filter.has_plan_id()) return failed(method, unsupportedFilter(method, "plan_id"));
  if (filter.has_service_id()) return failed(method, unsupportedFilter(method, "service_id"));
  if (filter.has_service_tag()) return failed(method, unsupportedFilter(method, "service_tag"));
  if (filter.has_owner_account_id()) return failed(method, unsupportedFilter(method, "owner_account_id"));
  // Presence decides here too: a request with deleted set to false is refused just like one with
  // true.
  if (filter.has_deleted()) return failed(method, unsupportedFilter(method, "deleted"));
  std::optional<std::string> deviceId;
  if (filter.has_device_id()) deviceId = filter.device_id();
  auto instances = records_.serviceInstances(deviceId);
  if (!instances) return failed(method, instances.error());
  for (auto& instance : *instances) *response->add_service_instances() = std::move(instance);
  return grpc::Status::OK;
}

grpc::Status DevStoreService::FindServiceInstance(grpc::ServerContext*,
                                                  const storepb::FindServiceInstanceRequest* request,
                                                  storepb::FindServiceInstanceResponse* response) {
  constexpr std::string_view method = "FindServiceInstance";
  log_.withField("method", method).withField("id", request->id()).debug("Store call");
  auto instance = records_.serviceInstance(request->id());
  if (!instance) return failed(method, instance.error());
  if (!instance->has_value()) return failed(method, notFound("service instance", request->id()));
  *response->mutable_service_instance() = std::move(**instance);
  return grpc::Status::OK;
}

// When the store answers false the caller gets NOT_FOUND, so an update with an unknown id is not
// turned into a creation here.
grpc::Status DevStoreService::UpdateServiceInstance(grpc::ServerContext*,
                                                    const storepb::UpdateServiceInstanceRequest* request,
                                                    storepb::UpdateServiceInstanceResponse* response) {
  constexpr std::string_view method = "UpdateServiceInstance";
  const auto& instance = request->service_instance();
  log_.withField("method", method).withField("id", instance.id()).debug("Store call");
  auto replaced = records_.replaceServiceInstance(instance);
  if (!replaced) return failed(method, replaced.error());
  if (!*replaced) return failed(method, notFound("service instance", instance.id()));
  *response->mutable_service_instance() = instance;
  // The response repeats the instance as it was sent, copied because the request is const; it is
  // not read back from the store.
  return grpc::Status::OK;
}

grpc::Status DevStoreService::CreateEndpoint(grpc::ServerContext*, const storepb::CreateEndpointRequest* request,
                                             storepb::CreateEndpointResponse* response) {
  constexpr std::string_view method = "CreateEndpoint";
  const auto& endpoint = request->endpoint();
  log_.withField("method", method).withField("id", endpoint.id()).debug("Store call");
  // One store call both tests and inserts. A separate lookup before it would let two concurrent
  // calls with the same id both find it free.
  auto inserted = records_.insertIfAbsent(kEndpoint, endpoint, endpoint.id());
  if (!inserted) return failed(method, inserted.error());
  // An id that is taken is a success of the store with the value false, so it gets a status of its
  // own, apart from the store's errors above.
  if (!*inserted) {
    return failed(method, grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "endpoint " + endpoint.id() + " exists"));
  }
  *response->mutable_endpoint() = endpoint;
  return grpc::Status::OK;
}

// Takes one of two routes: by a list of ids, or by any combination of filename, hash and length.
// Both end in the same Result, so the error check and the filling of the response are written
// once.
grpc::Status DevStoreService::FindFileInfos(grpc::ServerContext*, const storepb::FindFileInfosRequest* request,
                                            storepb::FindFileInfosResponse* response) {
  constexpr std::string_view method = "FindFileInfos";
  log_.withField("method", method).debug("Store call");
  const auto& filter = request->filter();
  // Starts as a successful empty list, since a Result needs a value or an error; both branches
  // below replace it.
  Result<std::vector<storepb::FileInfo>> files = std::vector<storepb::FileInfo>();
  // A repeated field has no presence, so an empty id list looks the same as none and takes the
  // other route.
  if (filter.ids_size() > 0) {
    // Neither of the two store calls accepts both kinds of condition, so a mixture is refused
    // rather than half applied.
    if (filter.has_filename() || filter.has_hash() || filter.has_length()) {
      return failed(method, unsupportedFilter(method, "ids together with filename, hash or length"));
    }
    files = records_.filesByIds({filter.ids().begin(), filter.ids().end()});
  } else {
    // Fields that are not set stay empty optionals. A length set to 0 is still a condition, which
    // a plain integer could not tell from no length.
    std::optional<std::string> filename;
    std::optional<std::string> md5;
    std::optional<std::uint32_t> length;
    if (filter.has_filename()) filename = filter.filename();
    if (filter.has_hash()) md5 = filter.hash();
    if (filter.has_length()) length = filter.length();
    files = records_.findFiles(filename, md5, length);
  }
  if (!files) return failed(method, files.error());
  for (auto& file : *files) *response->add_file_infos() = std::move(file);
  return grpc::Status::OK;
}

// Expects the file record in the first message and the contents in the chunks of those after it.
// The contents are gathered whole and their size compared before the store is called, so a refused
// upload stores nothing.
grpc::Status DevStoreService::StreamUploadedFile(grpc::ServerContext*,
                                                 grpc::ServerReader<storepb::StreamUploadedFileRequest>* reader,
                                                 storepb::StreamUploadedFileResponse* response) {
  constexpr std::string_view method = "StreamUploadedFile";
  storepb::StreamUploadedFileRequest message;
  // False on the very first read means that the stream ended before it carried a message.
  if (!reader->Read(&message)) {
    return failed(method, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "upload without messages"));
  }
  if (!message.has_file_info()) {
    return failed(method, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                       "the first message of an upload must hold the file record"));
  }
  // A copy, not a reference: the loop below reads each further message into the same object and
  // would overwrite the record.
  const storepb::FileInfo header = message.file_info();
  log_.withField("method", method).withField("filename", header.filename()).debug("Store call");
  // Read gives false at the end of the stream and also when it breaks off; the size comparison
  // below catches contents that came up short. A message without a chunk adds nothing.
  std::string contents;
  while (reader->Read(&message)) contents += message.chunk();
  // A record that says 10 bytes followed by chunks of 4 and 3 fails here, with "announced 10 bytes
  // and carried 7" in the message.
  if (contents.size() != header.size()) {
    return failed(method, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                       "upload of " + header.filename() + " announced " + std::to_string(header.size()) +
                                           " bytes and carried " + std::to_string(contents.size())));
  }
  // Only the filename and the contents go to the store; the caller gets back the record that the
  // store returns, not the one it sent.
  auto info = records_.addFile(header.filename(), contents);
  if (!info) return failed(method, info.error());
  *response->mutable_file_info() = std::move(*info);
  return grpc::Status::OK;
}

}  // namespace corvane::devstore
