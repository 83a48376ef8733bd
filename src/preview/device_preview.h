#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_diff/config_diff.h"
#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "corvane/store/v1/store_service.grpc.pb.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "preview/recording_store_gateway.h"

namespace corvane::preview {

// What ReconfigureDevice would do to one device now.
struct DevicePreview {
  std::string deviceId;
  // The configuration the device is on, when the Store keeps it.
  std::optional<std::string> currentConfigId;
  // Both configurations in their device form (JSON); `before` is that of an
  // empty configuration when the device has none yet.
  nlohmann::json before;
  nlohmann::json after;
  std::vector<configdiff::Change> changes;  // from before to after
  // The Store would know the new configuration by another hash than the
  // current one's although no field changed (entries in another order).
  bool reorderedOnly = false;
  // What the reconfiguration would write to the Store, in order.
  std::vector<StoreWrite> storeWrites;

  // Whether the device's agent would be told of a new configuration.
  bool wouldChange() const { return !currentConfigId || !changes.empty() || reorderedOnly; }
};

// Previews reconfigurations with the engine of ReconfigureDevice itself
// (DeviceReconfigurer::generateConfig), its Store reached through a
// RecordingStoreGateway: every read is made, reconfiguration lambdas run
// through the Lambda service, and nothing is written, uploaded or published.
// Read-only after construction: any number of threads may preview at once.
class DevicePreviewer {
 public:
  // `lambdaClient` may be absent (then no reconfiguration lambda may exist).
  // Failures are logged as ReconfigureDevice logs them, with `log` (and the
  // field "device"); the Store's file look-ups log with `uploadLog`.
  DevicePreviewer(std::shared_ptr<corvane::store::v1::Store::StubInterface> store,
                  std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient, logging::FieldLogger log,
                  logging::FieldLogger uploadLog);

  // Fails where ReconfigureDevice would fail before keeping the
  // configuration, with the same status.
  Task<Result<DevicePreview>> preview(const CallContext& context, const std::string& deviceId) const;

 private:
  std::shared_ptr<corvane::store::v1::Store::StubInterface> store_;
  std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient_;
  logging::FieldLogger log_;
  logging::FieldLogger uploadLog_;
};

}  // namespace corvane::preview
