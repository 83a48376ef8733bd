#include "fakes/fake_store.h"

#include <algorithm>

#include "config_hash/config_hash.h"
#include "util/md5.h"

namespace corvane::fakes {
namespace {

grpc::Status notFound(const std::string& kind, const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, kind + " " + id + " not found");
}

// A search by a criterion this Store does not search by is refused, not
// answered as if the criterion were absent.
grpc::Status unsupportedFilter(const std::string& method, const std::string& field) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, method + ": the scriptable Store does not filter by " + field);
}

std::optional<std::string> unsupportedField(const storepb::LambdaFilter& filter) {
  if (filter.has_name()) return "name";
  if (filter.has_owner_team_id()) return "owner_team_id";
  if (filter.has_owner_account_id()) return "owner_account_id";
  if (filter.has_service_id()) return "service_id";
  if (filter.has_owner_account_id_or_one_of_owner_team_ids()) return "owner_account_id_or_one_of_owner_team_ids";
  return std::nullopt;
}

std::optional<std::string> unsupportedField(const storepb::ServiceInstanceFilter& filter) {
  if (filter.has_created_by_account_id()) return "created_by_account_id";
  if (filter.has_plan_id()) return "plan_id";
  if (filter.has_service_id()) return "service_id";
  if (filter.has_service_tag()) return "service_tag";
  if (filter.has_owner_account_id()) return "owner_account_id";
  if (filter.has_deleted()) return "deleted";
  return std::nullopt;
}

// Finds a record by id in a map, or answers NOT_FOUND.
template <typename Record, typename Set>
grpc::Status findById(std::mutex& mutex, const std::map<std::string, Record>& records, const std::string& kind,
                      const std::string& id, Set set) {
  std::lock_guard lock(mutex);
  const auto it = records.find(id);
  if (it == records.end()) return notFound(kind, id);
  set(it->second);
  return grpc::Status::OK;
}

}  // namespace

void FakeStore::putDevice(const storepb::Device& device) {
  std::lock_guard lock(mutex_);
  devices_[device.id()] = device;
}
void FakeStore::putChassis(const storepb::Chassis& chassis) {
  std::lock_guard lock(mutex_);
  chassis_[chassis.id()] = chassis;
}
void FakeStore::putHat(const storepb::Hat& hat) {
  std::lock_guard lock(mutex_);
  hats_[hat.id()] = hat;
}
void FakeStore::putSubscription(const storepb::Subscription& subscription) {
  std::lock_guard lock(mutex_);
  subscriptions_[subscription.id()] = subscription;
}
void FakeStore::addLambda(const storepb::Lambda& lambda) {
  std::lock_guard lock(mutex_);
  lambdas_.push_back(lambda);
}
void FakeStore::putLambdaTriggerType(const storepb::LambdaTriggerType& triggerType) {
  std::lock_guard lock(mutex_);
  triggerTypes_[triggerType.id()] = triggerType;
}
void FakeStore::addServiceInstance(const storepb::ServiceInstance& instance) {
  std::lock_guard lock(mutex_);
  serviceInstances_.push_back(instance);
}
void FakeStore::putEndpoint(const storepb::Endpoint& endpoint) {
  std::lock_guard lock(mutex_);
  endpoints_[endpoint.id()] = endpoint;
}
storepb::FileInfo FakeStore::addFile(const std::string& filename, const std::string& contents) {
  std::lock_guard lock(mutex_);
  return keepFile(filename, contents);
}

std::string FakeStore::addDeviceConfig(const storepb::DeviceConfig& config) {
  const std::string hash = confighash::deviceConfigHash(config);
  std::lock_guard lock(mutex_);
  if (auto it = configIdByHash_.find(hash); it != configIdByHash_.end()) return it->second;
  const std::string id = "config-" + std::to_string(nextConfigId_++);
  storepb::DeviceConfig stored = config;
  stored.set_id(id);
  configsById_[id] = stored;
  configIdByHash_[hash] = id;
  return id;
}

storepb::FileInfo FakeStore::keepFile(const std::string& filename, const std::string& contents) {
  StoredFile file;
  file.info.set_id("file-" + std::to_string(nextFileId_++));
  file.info.set_filename(filename);
  file.info.set_size(static_cast<std::uint32_t>(contents.size()));
  file.info.mutable_created_at()->set_seconds(1797306926);
  file.md5 = util::md5Digest(contents);
  files_.push_back(file);
  return file.info;
}

void FakeStore::failCalls(const std::string& method, grpc::Status status, int fromCall, int toCall) {
  std::lock_guard lock(mutex_);
  failures_[method].push_back({std::move(status), fromCall, toCall});
}

void FakeStore::keepCalls(bool keep) {
  std::lock_guard lock(mutex_);
  keepCalls_ = keep;
}

void FakeStore::setQuirks(Quirks quirks) {
  std::lock_guard lock(mutex_);
  quirks_ = quirks;
}

std::vector<StoreCall> FakeStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeStore::methods() const {
  std::vector<std::string> result;
  for (const auto& call : calls()) result.push_back(call.method);
  return result;
}

std::vector<Upload> FakeStore::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::optional<storepb::ServiceInstance> FakeStore::serviceInstance(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& instance : serviceInstances_) {
    if (instance.id() == id) return instance;
  }
  return std::nullopt;
}

std::optional<storepb::Endpoint> FakeStore::endpoint(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

std::optional<storepb::DeviceConfig> FakeStore::deviceConfig(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = configsById_.find(id);
  if (it == configsById_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeStore::deviceConfigCount() const {
  std::lock_guard lock(mutex_);
  return configsById_.size();
}

std::size_t FakeStore::callCount() const {
  std::lock_guard lock(mutex_);
  std::size_t calls = 0;
  for (const auto& [method, count] : callCounts_) calls += static_cast<std::size_t>(count);
  return calls;
}

std::optional<grpc::Status> FakeStore::begin(const std::string& method, const google::protobuf::Message& request,
                                             const grpc::ServerContext* context) {
  std::unique_lock lock(mutex_);
  if (keepCalls_) {
    std::shared_ptr<google::protobuf::Message> copy(request.New());
    copy->CopyFrom(request);
    std::optional<std::chrono::system_clock::time_point> deadline;
    if (context != nullptr && context->deadline() != std::chrono::system_clock::time_point::max()) {
      deadline = context->deadline();
    }
    calls_.push_back({method, std::move(copy), deadline});
  }
  const int number = ++callCounts_[method];
  if (holding_.contains(method)) {
    ++held_[method];
    while (holding_.contains(method) && (context == nullptr || !context->IsCancelled())) {
      released_.wait_for(lock, std::chrono::milliseconds(10));
    }
    --held_[method];
  }
  for (const auto& failure : failures_[method]) {
    if (number >= failure.fromCall && number <= failure.toCall) return failure.status;
  }
  return std::nullopt;
}

void FakeStore::holdCalls(const std::string& method) {
  std::lock_guard lock(mutex_);
  holding_.insert(method);
}

void FakeStore::releaseCalls(const std::string& method) {
  {
    std::lock_guard lock(mutex_);
    holding_.erase(method);
  }
  released_.notify_all();
}

std::size_t FakeStore::heldCalls(const std::string& method) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(method);
  return found == held_.end() ? 0 : found->second;
}

grpc::Status FakeStore::Noop(grpc::ServerContext* context, const storepb::NoopRequest* request,
                             storepb::NoopResponse*) {
  if (auto failure = begin("Noop", *request, context)) return *failure;
  return grpc::Status::OK;
}

grpc::Status FakeStore::FindDevice(grpc::ServerContext* context, const storepb::FindDeviceRequest* request,
                                   storepb::FindDeviceResponse* response) {
  if (auto failure = begin("FindDevice", *request, context)) return *failure;
  return findById(mutex_, devices_, "device", request->id(), [&](const auto& r) { *response->mutable_device() = r; });
}

grpc::Status FakeStore::FindDeviceConfig(grpc::ServerContext* context, const storepb::FindDeviceConfigRequest* request,
                                         storepb::FindDeviceConfigResponse* response) {
  if (auto failure = begin("FindDeviceConfig", *request, context)) return *failure;
  return findById(mutex_, configsById_, "device config", request->id(), [&](const auto& config) {
    *response->mutable_device_config() = config;
    response->set_hash_md5(confighash::deviceConfigHash(config));
  });
}

grpc::Status FakeStore::CreateOrFindDeviceConfig(grpc::ServerContext* context,
                                                 const storepb::CreateOrFindDeviceConfigRequest* request,
                                                 storepb::CreateOrFindDeviceConfigResponse* response) {
  if (auto failure = begin("CreateOrFindDeviceConfig", *request, context)) return *failure;
  const std::string id = addDeviceConfig(request->device_config());
  std::lock_guard lock(mutex_);
  const auto& stored = configsById_.at(id);
  response->set_hash_md5(confighash::deviceConfigHash(stored));
  if (!quirks_.createOrFindOmitsDeviceConfig) *response->mutable_device_config() = stored;
  return grpc::Status::OK;
}

grpc::Status FakeStore::FindChassis(grpc::ServerContext* context, const storepb::FindChassisRequest* request,
                                    storepb::FindChassisResponse* response) {
  if (auto failure = begin("FindChassis", *request, context)) return *failure;
  return findById(mutex_, chassis_, "chassis", request->id(), [&](const auto& r) { *response->mutable_chassis() = r; });
}

grpc::Status FakeStore::FindSubscription(grpc::ServerContext* context, const storepb::FindSubscriptionRequest* request,
                                         storepb::FindSubscriptionResponse* response) {
  if (auto failure = begin("FindSubscription", *request, context)) return *failure;
  return findById(mutex_, subscriptions_, "subscription", request->id(),
                  [&](const auto& r) { *response->mutable_subscription() = r; });
}

grpc::Status FakeStore::FindHat(grpc::ServerContext* context, const storepb::FindHatRequest* request,
                                storepb::FindHatResponse* response) {
  if (auto failure = begin("FindHat", *request, context)) return *failure;
  return findById(mutex_, hats_, "hat", request->id(), [&](const auto& r) { *response->mutable_hat() = r; });
}

grpc::Status FakeStore::FindLambdas(grpc::ServerContext* context, const storepb::FindLambdasRequest* request,
                                    storepb::FindLambdasResponse* response) {
  if (auto failure = begin("FindLambdas", *request, context)) return *failure;
  const auto& filter = request->filter();
  if (auto field = unsupportedField(filter)) return unsupportedFilter("FindLambdas", *field);
  std::lock_guard lock(mutex_);
  for (const auto& lambda : lambdas_) {
    if (filter.has_trigger_type_id() && lambda.trigger_type_id() != filter.trigger_type_id()) continue;
    *response->add_lambdas() = lambda;
  }
  return grpc::Status::OK;
}

grpc::Status FakeStore::FindLambdaTriggerType(grpc::ServerContext* context,
                                              const storepb::FindLambdaTriggerTypeRequest* request,
                                              storepb::FindLambdaTriggerTypeResponse* response) {
  if (auto failure = begin("FindLambdaTriggerType", *request, context)) return *failure;
  return findById(mutex_, triggerTypes_, "lambda trigger type", request->id(),
                  [&](const auto& r) { *response->mutable_lambda_trigger_type() = r; });
}

grpc::Status FakeStore::FindServiceInstances(grpc::ServerContext* context,
                                             const storepb::FindServiceInstancesRequest* request,
                                             storepb::FindServiceInstancesResponse* response) {
  if (auto failure = begin("FindServiceInstances", *request, context)) return *failure;
  const auto& filter = request->filter();
  if (auto field = unsupportedField(filter)) return unsupportedFilter("FindServiceInstances", *field);
  std::lock_guard lock(mutex_);
  for (const auto& instance : serviceInstances_) {
    const auto& devices = instance.device_ids();
    if (filter.has_device_id() &&
        std::find(devices.begin(), devices.end(), filter.device_id()) == devices.end()) {
      continue;
    }
    *response->add_service_instances() = instance;
  }
  return grpc::Status::OK;
}

grpc::Status FakeStore::FindServiceInstance(grpc::ServerContext* context,
                                            const storepb::FindServiceInstanceRequest* request,
                                            storepb::FindServiceInstanceResponse* response) {
  if (auto failure = begin("FindServiceInstance", *request, context)) return *failure;
  std::lock_guard lock(mutex_);
  for (const auto& instance : serviceInstances_) {
    if (instance.id() == request->id()) {
      *response->mutable_service_instance() = instance;
      return grpc::Status::OK;
    }
  }
  return notFound("service instance", request->id());
}

grpc::Status FakeStore::UpdateServiceInstance(grpc::ServerContext* context,
                                              const storepb::UpdateServiceInstanceRequest* request,
                                              storepb::UpdateServiceInstanceResponse* response) {
  if (auto failure = begin("UpdateServiceInstance", *request, context)) return *failure;
  std::lock_guard lock(mutex_);
  for (auto& instance : serviceInstances_) {
    if (instance.id() == request->service_instance().id()) {
      instance = request->service_instance();
      *response->mutable_service_instance() = instance;
      return grpc::Status::OK;
    }
  }
  return notFound("service instance", request->service_instance().id());
}

grpc::Status FakeStore::FindEndpoint(grpc::ServerContext* context, const storepb::FindEndpointRequest* request,
                                     storepb::FindEndpointResponse* response) {
  if (auto failure = begin("FindEndpoint", *request, context)) return *failure;
  return findById(mutex_, endpoints_, "endpoint", request->id(), [&](const auto& r) { *response->mutable_endpoint() = r; });
}

grpc::Status FakeStore::CreateEndpoint(grpc::ServerContext* context, const storepb::CreateEndpointRequest* request,
                                       storepb::CreateEndpointResponse* response) {
  if (auto failure = begin("CreateEndpoint", *request, context)) return *failure;
  std::lock_guard lock(mutex_);
  if (endpoints_.count(request->endpoint().id()) != 0) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "endpoint " + request->endpoint().id() + " exists");
  }
  endpoints_[request->endpoint().id()] = request->endpoint();
  *response->mutable_endpoint() = request->endpoint();
  return grpc::Status::OK;
}

grpc::Status FakeStore::FindFileInfos(grpc::ServerContext* context, const storepb::FindFileInfosRequest* request,
                                      storepb::FindFileInfosResponse* response) {
  if (auto failure = begin("FindFileInfos", *request, context)) return *failure;
  const auto& filter = request->filter();
  const bool byContent = filter.has_filename() || filter.has_hash() || filter.has_length();
  std::lock_guard lock(mutex_);
  if (filter.ids_size() > 0) {
    if (byContent) return unsupportedFilter("FindFileInfos", "ids together with filename, hash or length");
    for (const auto& id : filter.ids()) {
      for (const auto& file : files_) {
        if (file.info.id() == id) *response->add_file_infos() = file.info;
      }
    }
    return grpc::Status::OK;
  }
  // Each criterion given must match; one absent selects nothing out.
  for (const auto& file : files_) {
    if (filter.has_filename() && file.info.filename() != filter.filename()) continue;
    if (filter.has_hash() && file.md5 != filter.hash()) continue;
    if (filter.has_length() && file.info.size() != filter.length()) continue;
    *response->add_file_infos() = file.info;
  }
  if (response->file_infos_size() == 0 && quirks_.fileSearchAnswersNotFound) return notFound("file", filter.filename());
  return grpc::Status::OK;
}

grpc::Status FakeStore::StreamUploadedFile(grpc::ServerContext* context,
                                           grpc::ServerReader<storepb::StreamUploadedFileRequest>* reader,
                                           storepb::StreamUploadedFileResponse* response) {
  storepb::StreamUploadedFileRequest message;
  if (!reader->Read(&message)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty upload");
  if (auto failure = begin("StreamUploadedFile", message, context)) return *failure;
  if (!message.has_file_info()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the first message must hold the file record");
  }
  Upload upload;
  upload.header = message.file_info();
  while (reader->Read(&message)) {
    upload.chunkSizes.push_back(message.chunk().size());
    upload.contents += message.chunk();
  }
  std::lock_guard lock(mutex_);
  uploads_.push_back(upload);
  if (upload.contents.size() != upload.header.size()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "upload of " + upload.header.filename() + " announced " +
                                                                std::to_string(upload.header.size()) +
                                                                " bytes and carried " +
                                                                std::to_string(upload.contents.size()));
  }
  const storepb::FileInfo info = keepFile(upload.header.filename(), upload.contents);
  if (!quirks_.uploadAnswersWithoutFileInfo) *response->mutable_file_info() = info;
  return grpc::Status::OK;
}

}  // namespace corvane::fakes
