#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/store/v1/store_service.grpc.pb.h"

namespace corvane::fakes {

namespace storepb = corvane::store::v1;

// One call the fake Store received.
struct StoreCall {
  std::string method;
  std::shared_ptr<const google::protobuf::Message> request;  // for a stream: the first message
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// One upload received over StreamUploadedFile (also one refused for carrying
// other than the size its record announced).
struct Upload {
  storepb::FileInfo header;              // the first message's file_info
  std::vector<std::size_t> chunkSizes;   // the size of each chunk message, in order
  std::string contents;
};

// A scriptable Store: records by id, every call logged with its request,
// injected failures per method, uploads kept and found again by name, MD5
// digest and length, and configurations kept under the MD5 digest of their
// deterministic encoding, so that an equal configuration is found again.
// Its answers follow the Stores' one contract (tests/store_contract), which
// the development Store follows too. Safe for concurrent calls.
class FakeStore final : public storepb::Store::Service {
 public:
  // Records. Lambdas and service instances keep the order they were added in.
  void putDevice(const storepb::Device& device);
  void putChassis(const storepb::Chassis& chassis);
  void putHat(const storepb::Hat& hat);
  void putSubscription(const storepb::Subscription& subscription);
  void addLambda(const storepb::Lambda& lambda);
  void putLambdaTriggerType(const storepb::LambdaTriggerType& triggerType);
  void addServiceInstance(const storepb::ServiceInstance& instance);
  void putEndpoint(const storepb::Endpoint& endpoint);
  // Keeps a file as an upload would; gives its record.
  storepb::FileInfo addFile(const std::string& filename, const std::string& contents);
  // Keeps a configuration as CreateOrFindDeviceConfig would; gives its id.
  std::string addDeviceConfig(const storepb::DeviceConfig& config);

  // Calls `fromCall`..`toCall` (1-based, counted per method) of `method` fail with `status`.
  void failCalls(const std::string& method, grpc::Status status, int fromCall = 1, int toCall = INT_MAX);

  // Calls of `method` that arrive from now on wait (already counted and
  // logged, their failure not yet given) until releaseCalls(method) or until
  // their caller goes away; heldCalls() says how many wait now.
  void holdCalls(const std::string& method);
  void releaseCalls(const std::string& method);
  std::size_t heldCalls(const std::string& method) const;

  // Answers that real Stores may give and the server must survive.
  struct Quirks {
    bool fileSearchAnswersNotFound = false;       // a search that finds nothing answers NOT_FOUND
    bool createOrFindOmitsDeviceConfig = false;   // answers with the hash only
    bool uploadAnswersWithoutFileInfo = false;    // closes uploads with an empty response
  };
  void setQuirks(Quirks quirks);

  // Whether calls are kept for calls()/methods()/requests() (on by default;
  // long benchmarks turn it off).
  void keepCalls(bool keep);

  // Observations.
  std::vector<StoreCall> calls() const;
  std::vector<std::string> methods() const;  // the method of every call, in order
  template <typename Request>
  std::vector<Request> requests(const std::string& method) const;
  std::vector<Upload> uploads() const;
  std::optional<storepb::ServiceInstance> serviceInstance(const std::string& id) const;
  std::optional<storepb::Endpoint> endpoint(const std::string& id) const;
  std::optional<storepb::DeviceConfig> deviceConfig(const std::string& id) const;
  std::size_t deviceConfigCount() const;
  // The calls taken so far, of every method (kept or not).
  std::size_t callCount() const;

  // The Store service.
  grpc::Status Noop(grpc::ServerContext*, const storepb::NoopRequest*, storepb::NoopResponse*) override;
  grpc::Status FindDevice(grpc::ServerContext*, const storepb::FindDeviceRequest*, storepb::FindDeviceResponse*) override;
  grpc::Status FindDeviceConfig(grpc::ServerContext*, const storepb::FindDeviceConfigRequest*,
                                storepb::FindDeviceConfigResponse*) override;
  grpc::Status CreateOrFindDeviceConfig(grpc::ServerContext*, const storepb::CreateOrFindDeviceConfigRequest*,
                                        storepb::CreateOrFindDeviceConfigResponse*) override;
  grpc::Status FindChassis(grpc::ServerContext*, const storepb::FindChassisRequest*,
                           storepb::FindChassisResponse*) override;
  grpc::Status FindSubscription(grpc::ServerContext*, const storepb::FindSubscriptionRequest*,
                                storepb::FindSubscriptionResponse*) override;
  grpc::Status FindHat(grpc::ServerContext*, const storepb::FindHatRequest*, storepb::FindHatResponse*) override;
  grpc::Status FindLambdas(grpc::ServerContext*, const storepb::FindLambdasRequest*,
                           storepb::FindLambdasResponse*) override;
  grpc::Status FindLambdaTriggerType(grpc::ServerContext*, const storepb::FindLambdaTriggerTypeRequest*,
                                     storepb::FindLambdaTriggerTypeResponse*) override;
  grpc::Status FindServiceInstances(grpc::ServerContext*, const storepb::FindServiceInstancesRequest*,
                                    storepb::FindServiceInstancesResponse*) override;
  grpc::Status FindServiceInstance(grpc::ServerContext*, const storepb::FindServiceInstanceRequest*,
                                   storepb::FindServiceInstanceResponse*) override;
  grpc::Status UpdateServiceInstance(grpc::ServerContext*, const storepb::UpdateServiceInstanceRequest*,
                                     storepb::UpdateServiceInstanceResponse*) override;
  grpc::Status FindEndpoint(grpc::ServerContext*, const storepb::FindEndpointRequest*,
                            storepb::FindEndpointResponse*) override;
  grpc::Status CreateEndpoint(grpc::ServerContext*, const storepb::CreateEndpointRequest*,
                              storepb::CreateEndpointResponse*) override;
  grpc::Status FindFileInfos(grpc::ServerContext*, const storepb::FindFileInfosRequest*,
                             storepb::FindFileInfosResponse*) override;
  grpc::Status StreamUploadedFile(grpc::ServerContext*, grpc::ServerReader<storepb::StreamUploadedFileRequest>*,
                                  storepb::StreamUploadedFileResponse*) override;

 private:
  struct StoredFile {
    storepb::FileInfo info;
    std::string md5;
  };
  struct Failure {
    grpc::Status status;
    int fromCall;
    int toCall;
  };

  // Logs the call and gives the injected failure for it, if any. Holds no lock on return.
  std::optional<grpc::Status> begin(const std::string& method, const google::protobuf::Message& request,
                                    const grpc::ServerContext* context);
  storepb::FileInfo keepFile(const std::string& filename, const std::string& contents);  // requires mutex_

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> holding_;
  std::map<std::string, std::size_t> held_;
  std::vector<StoreCall> calls_;
  std::map<std::string, int> callCounts_;
  std::map<std::string, std::vector<Failure>> failures_;
  Quirks quirks_;
  bool keepCalls_ = true;

  std::map<std::string, storepb::Device> devices_;
  std::map<std::string, storepb::Chassis> chassis_;
  std::map<std::string, storepb::Hat> hats_;
  std::map<std::string, storepb::Subscription> subscriptions_;
  std::vector<storepb::Lambda> lambdas_;
  std::map<std::string, storepb::LambdaTriggerType> triggerTypes_;
  std::vector<storepb::ServiceInstance> serviceInstances_;
  std::map<std::string, storepb::Endpoint> endpoints_;
  std::vector<StoredFile> files_;
  std::vector<Upload> uploads_;
  std::map<std::string, storepb::DeviceConfig> configsById_;
  std::map<std::string, std::string> configIdByHash_;
  int nextFileId_ = 1;
  int nextConfigId_ = 1;
};

template <typename Request>
std::vector<Request> FakeStore::requests(const std::string& method) const {
  std::vector<Request> result;
  for (const auto& call : calls()) {
    if (call.method == method) result.push_back(static_cast<const Request&>(*call.request));
  }
  return result;
}

}  // namespace corvane::fakes
