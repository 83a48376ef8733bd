#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/store/v1/store_service.grpc.pb.h"
#include "dev_store/sqlite.h"
#include "errors/error.h"

namespace corvane::devstore {

namespace storepb = corvane::store::v1;

// Kinds of the records kept by id alone (the others have tables of their own,
// with the columns their searches need).
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kChassis = "chassis";
inline constexpr std::string_view kHat = "hat";
inline constexpr std::string_view kSubscription = "subscription";
inline constexpr std::string_view kLambdaTriggerType = "lambda trigger type";
inline constexpr std::string_view kEndpoint = "endpoint";

// A stored device configuration and the hash the Store answers with.
struct StoredConfig {
  storepb::DeviceConfig config;  // with its id
  std::string hash;              // 16-byte MD5 digest
};

// The development Store's records in one SQLite file, so that they outlive
// the process. Every record is kept as its protobuf encoding under its id;
// the fields that searches need are columns beside it:
//   records(kind, id, body)                         devices, chassis, hats, ...
//   lambdas(id, trigger_type_id, body)
//   service_instances(id, body) and service_instance_devices(instance_id, device_id)
//   files(id, filename, md5, length, info, contents)
//   device_configs(id, hash, body)
// Lists come back in the order their records were first stored; replacing a
// record keeps its place. Safe for concurrent use (one connection, one lock).
class RecordStore {
 public:
  // Opens or creates the database file and its tables.
  static Result<std::unique_ptr<RecordStore>> open(const std::string& path);

  // Runs `work` in one transaction: all of its writes are kept, or none when it fails.
  Status transaction(const std::function<Status()>& work);

  // Records kept by kind and id. `put` replaces a record with the same id.
  Status put(std::string_view kind, const google::protobuf::Message& record, const std::string& id);
  // Fills `record`; false when there is none with that id.
  Result<bool> find(std::string_view kind, const std::string& id, google::protobuf::Message& record);
  // Stores `record` unless one with its id exists; false when one does (and it is left unchanged).
  Result<bool> insertIfAbsent(std::string_view kind, const google::protobuf::Message& record, const std::string& id);

  Status putLambda(const storepb::Lambda& lambda);
  // Every lambda, or those of one trigger type.
  Result<std::vector<storepb::Lambda>> lambdas(const std::optional<std::string>& triggerTypeId);

  Status putServiceInstance(const storepb::ServiceInstance& instance);
  Result<std::optional<storepb::ServiceInstance>> serviceInstance(const std::string& id);
  // Every service instance, or those whose device_ids hold `deviceId`.
  Result<std::vector<storepb::ServiceInstance>> serviceInstances(const std::optional<std::string>& deviceId);
  // Replaces an existing service instance; false when there is none with its id.
  Result<bool> replaceServiceInstance(const storepb::ServiceInstance& instance);

  // Keeps a file's contents and gives its new record (id "file-N", size, filename, created_at now).
  Result<storepb::FileInfo> addFile(const std::string& filename, std::string_view contents);
  // The records of the given ids, in the order asked; unknown ids are left out.
  Result<std::vector<storepb::FileInfo>> filesByIds(const std::vector<std::string>& ids);
  // The records matching every criterion given (all records when none is).
  Result<std::vector<storepb::FileInfo>> findFiles(const std::optional<std::string>& filename,
                                                   const std::optional<std::string>& md5,
                                                   const std::optional<std::uint32_t>& length);
  // A stored file's contents; none for an unknown id.
  Result<std::optional<std::string>> fileContents(const std::string& id);

  // Keeps a configuration under a new id "config-N", or finds the one kept
  // with the same hash (that of its deterministic encoding, id left out).
  Result<StoredConfig> createOrFindConfig(const storepb::DeviceConfig& config);
  Result<std::optional<StoredConfig>> findConfig(const std::string& id);

  // What making a configuration current for a device came to.
  enum class Applied {
    Changed,             // config_id was another one, or unset, and is now configId
    AlreadyCurrent,      // config_id was configId already: nothing written
    UnknownDevice,       // no device with that id: nothing written
    DeviceWithoutAgent,  // the device's agent_id is empty: nothing written
    UnknownConfig,       // no configuration with that id: nothing written
  };
  // Makes `configId` the current configuration (config_id) of the device
  // `deviceId`, as its agent does once it has applied the configuration: only
  // for a kept device with an agent and a kept configuration. One
  // transaction; the checks are made in the order of the cases above.
  Result<Applied> makeCurrentConfig(const std::string& deviceId, const std::string& configId);

 private:
  explicit RecordStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Status createSchema();
  Status writeServiceInstance(const storepb::ServiceInstance& instance);  // requires mutex_

  std::recursive_mutex mutex_;  // recursive: a transaction's work calls the other operations
  std::unique_ptr<Database> db_;
  int transactionDepth_ = 0;
};

}  // namespace corvane::devstore
