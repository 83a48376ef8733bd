#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store_client/store_gateway.h"

namespace corvane::preview {

// One write a reconfiguration would make: the Store's method that would make
// it, and what it would do, for a reader.
struct StoreWrite {
  std::string method;
  std::string summary;

  bool operator==(const StoreWrite&) const = default;
};

// A StoreGateway that changes nothing in the Store: it reads as the gateway
// does and, for each write a reconfiguration would make, records the Store's
// method and a line that says what it would have done instead:
//   CreateEndpoint            would create endpoint "<id>" ("<name>")
//   UpdateServiceInstance     would set dashboard URL of service instance "<id>" to "<url>"
//   UpdateServiceInstance     would clear dashboard URL of service instance "<id>"
//   UpdateServiceInstance     would update service instance "<id>"
//   StreamUploadedFile        would upload file "<name>" (MD5 <hex>, <length> bytes)
//   CreateOrFindDeviceConfig  would keep a new configuration
// (names and values quoted, their quotes, backslashes and control characters
// escaped).
// A file the Store does not keep yet gets a record whose id names it by MD5
// and length (configdiff::pendingFileId) instead of an id the Store gave it,
// and findFileInfos answers for such ids with those records.
//
// One per previewed reconfiguration: its record of writes is that one's.
// Thread-safe all the same.
class RecordingStoreGateway final : public storeclient::StoreGateway {
 public:
  RecordingStoreGateway(std::shared_ptr<corvane::store::v1::Store::StubInterface> store, logging::FieldLogger log);

  Task<Result<corvane::store::v1::CreateOrFindDeviceConfigResponse>> createOrFindDeviceConfig(
      const CallContext& context, corvane::store::v1::DeviceConfig config) const override;
  Task<Status> updateServiceInstance(const CallContext& context, corvane::store::v1::ServiceInstance record) const override;
  Task<Status> upsertEndpoint(const CallContext& context, const corvane::store::v1::Endpoint& endpoint) const override;
  Task<Result<std::vector<corvane::store::v1::FileInfo>>> findFileInfos(const CallContext& context,
                                                                  const std::vector<std::string>& ids) const override;
  Task<Result<corvane::store::v1::FileInfo>> keepFile(const CallContext& context,
                                                const storeclient::GeneratedFile& file) const override;

  // The writes recorded so far, in the order they would have been made.
  std::vector<StoreWrite> writes() const;

 private:
  void record(std::string method, std::string summary) const;

  mutable std::mutex mutex_;
  mutable std::vector<StoreWrite> writes_;                                    // guarded by mutex_
  mutable std::map<std::string, corvane::store::v1::FileInfo> pendingFiles_;  // by id, guarded by mutex_
};

}  // namespace corvane::preview
