/*
 * Runs a reconfiguration from device lookup to announcement, with a comparison of hashes deciding
 * whether the agent is told anything. reconfigureDevice reads the current configuration, then has
 * generateConfig build a new one, which changes from the Store's form to the device form and back
 * around the lambdas' revision. Errors leave reconfigureDevice through failedAt, which counts them
 * under the name of the step.
 */
#include "reconfig/device_reconfigurer.h"

#include <utility>

#include "device_serde/device_serde.h"
#include "reconfig/current_config.h"

namespace corvane::reconfig {

// `log` is copied into the earlier members and moved only into log_. Members are initialized in
// declaration order, so a member placed after log_ must not take `log`. `stats` is held as a raw
// pointer and has to outlive this object.
DeviceReconfigurer::DeviceReconfigurer(std::shared_ptr<const storeclient::StoreGateway> store,
                                       std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                                       std::shared_ptr<redis::RedisClient> redisClient, logging::FieldLogger log,
                                       ReconfigStats* stats)
    : store_(store),
      generator_(store, log),
      lambdas_(store, std::move(lambdaClient), log, stats),
      writeBack_(store, log),
      announcement_(std::move(redisClient), stats),
      log_(std::move(log)),
      stats_(stats) {}

Task<Result<reconfigpb::ReconfigureDeviceResponse>> DeviceReconfigurer::reconfigureDevice(
    const CallContext& context, const reconfigpb::ReconfigureDeviceRequest& request) const {
  const logging::FieldLogger log = log_.withField("device", request.device_id());
  log.trace("ReconfigureDevice()");

  auto device = co_await store_->findDevice(context, request.device_id());
  if (!device.ok()) {
    log.withError(device.error()).error("Failed looking up device");
    co_return failedAt("device_lookup", device.error());
  }
  // Read before this run stores its own configuration, so that the comparison below has the
  // earlier hash.
  const auto current = co_await findCurrentConfig(context, *store_, *device, log);
  if (!current.ok()) co_return failedAt("current_config", current.error());
  const bool hasCurrent = current->has_value();

  auto freshConfig = co_await generateConfig(context, *device);
  if (!freshConfig.ok()) {
    log.withError(freshConfig.error()).error("Failed generating new config for connected agent");
    co_return failedAt("generate", freshConfig.error());
  }
  auto stored = co_await store_->createOrFindDeviceConfig(context, std::move(freshConfig).value());
  if (!stored.ok()) {
    log.withError(stored.error()).error("Failed looking up current config");
    co_return failedAt("store", stored.error());
  }

  // The hashes come from two answers of the Store. With "a1" in both, the call ends with a
  // response whose fields are unset; with "a1" and "b2", or with no current configuration, it goes
  // on to the announcement.
  const bool needsReconfig = !hasCurrent || (*current)->hash_md5() != stored->hash_md5();
  if (!needsReconfig) {
    log.debug("Agent does not need reconfig");
    if (stats_ != nullptr) stats_->reconfigured(false);
    co_return reconfigpb::ReconfigureDeviceResponse();
  }
  if (!stored->has_device_config()) {
    // The new configuration's id is what the agent is told; without it there is nothing to announce.
    const Error error = Error::local("the Store kept the new config but answered without it");
    log.withError(error).error("Failed looking up current config");
    co_return failedAt("store", error);
  }
  log.debug(hasCurrent ? "Agent needs reconfig because config hash has changed" : "Agent needs initial config");

  // A reference into `stored`, which must stay alive and unmoved until the response is filled.
  const std::string& configId = stored->device_config().id();
  co_await announcement_.announce(context, log, device->id(), configId);

  reconfigpb::ReconfigureDeviceResponse response;
  response.set_device_was_reconfigured(true);
  response.set_device_config_id(configId);
  if (stats_ != nullptr) stats_->reconfigured(true);
  co_return response;
}

Error DeviceReconfigurer::failedAt(std::string_view step, Error error) const {
  if (stats_ != nullptr) stats_->reconfigureFailed(step);
  return error;
}

Task<Result<storepb::DeviceConfig>> DeviceReconfigurer::generateConfig(const CallContext& context,
                                                                 const storepb::Device& device) const {
  auto config = co_await generator_.generate(context, device);
  if (!config.ok()) co_return config.error();

  // The lambdas revise the device form, and *config is then overwritten from it, so later steps
  // see their changes.
  devicepb::DeviceConfig deviceForm = device_serde::ConfigFromStorePB(*config);
  if (Status revised = co_await lambdas_.revise(context, deviceForm, device.id()); !revised.ok()) co_return revised.error();
  *config = device_serde::ConfigToStorePB(deviceForm);

  // Both write-backs need the revised configuration, and nothing they do ends the generation here.
  co_await writeBack_.endpoints(context, deviceForm, device.id());
  co_await writeBack_.dashboardUrls(context, *config);
  if (Status attached = co_await generator_.attachFileInfos(context, *config); !attached.ok()) co_return attached.error();
  co_return config;
}

}  // namespace corvane::reconfig
