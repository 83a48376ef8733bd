#include "preview/device_preview.h"

#include <utility>

#include "config_hash/config_hash.h"
#include "device_json/json_writer.h"
#include "device_serde/device_serde.h"
#include "preview/recording_store_gateway.h"
#include "reconfig/current_config.h"
#include "reconfig/device_reconfigurer.h"

namespace corvane::preview {
namespace {

namespace storepb = corvane::store::v1;

Result<nlohmann::json> deviceFormJson(const storepb::DeviceConfig& config) {
  auto text = devicejson::writeJson(device_serde::ConfigFromStorePB(config));
  if (!text.ok()) return text.error();
  return nlohmann::json::parse(*text);
}

}  // namespace

DevicePreviewer::DevicePreviewer(std::shared_ptr<storepb::Store::StubInterface> store,
                                 std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                                 logging::FieldLogger log, logging::FieldLogger uploadLog)
    : store_(std::move(store)),
      lambdaClient_(std::move(lambdaClient)),
      log_(std::move(log)),
      uploadLog_(std::move(uploadLog)) {}

Task<Result<DevicePreview>> DevicePreviewer::preview(const CallContext& context, const std::string& deviceId) const {
  const auto gateway = std::make_shared<const RecordingStoreGateway>(store_, uploadLog_);
  const logging::FieldLogger log = log_.withField("device", deviceId);
  // Without Redis: a preview announces nothing.
  const reconfig::DeviceReconfigurer reconfigurer(gateway, lambdaClient_, nullptr, log);

  auto device = co_await gateway->findDevice(context, deviceId);
  if (!device.ok()) {
    log.withError(device.error()).error("Failed looking up device");
    co_return device.error();
  }
  auto current = co_await reconfig::findCurrentConfig(context, *gateway, *device, log);
  if (!current.ok()) co_return current.error();
  auto fresh = co_await reconfigurer.generateConfig(context, *device);
  if (!fresh.ok()) {
    log.withError(fresh.error()).error("Failed generating new config for connected agent");
    co_return fresh.error();
  }

  DevicePreview preview;
  preview.deviceId = deviceId;
  // A device without a configuration is compared with an empty one, so that
  // its first shows field by field and record by record.
  storepb::DeviceConfig empty;
  const storepb::DeviceConfig& currentRecord = *current ? (*current)->device_config() : empty;
  if (*current) preview.currentConfigId = currentRecord.id();
  auto before = deviceFormJson(currentRecord);
  if (!before.ok()) co_return before.error();
  preview.before = std::move(before).value();
  auto after = deviceFormJson(*fresh);
  if (!after.ok()) co_return after.error();
  preview.after = std::move(after).value();
  preview.changes = configdiff::diffConfigs(preview.before, preview.after);
  // The hash tells what the field-by-field comparison cannot (the order of
  // entries), but only of a Store that hashes as this tree's Stores do: one
  // whose hash of the current configuration is the one computed here.
  if (*current && preview.changes.empty()) {
    const std::string& storedHash = (*current)->hash_md5();
    const bool sameRule = confighash::deviceConfigHash((*current)->device_config()) == storedHash;
    preview.reorderedOnly = sameRule && confighash::deviceConfigHash(*fresh) != storedHash;
  }
  preview.storeWrites = gateway->writes();
  co_return preview;
}

}  // namespace corvane::preview
