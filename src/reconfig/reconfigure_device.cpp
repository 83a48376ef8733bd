/*
 * Brings one device's configuration up to date and tells its agent when it changed. The device
 * record leads to the current configuration's hash, a fresh configuration is generated and handed
 * to the Store, and the hash the Store answers decides whether there is anything to announce.
 * Lookup, generation and storage errors end the call, while a failed announcement does not.
 */
#include "corvane/store/v1/device_config_ops.pb.h"
#include "corvane/store/v1/device_ops.pb.h"
#include "reconfig/peer_call.h"
#include "reconfig/reconfig_grpc_server.h"
#include "tunnel/config_changed.h"

namespace corvane::reconfig {

using Stub = storepb::Store::StubInterface;

Result<reconfigpb::ReconfigureDeviceResponse> ReconfigGrpcServer::reconfigureDevice(
    const CallContext& context, const reconfigpb::ReconfigureDeviceRequest& request) const {
  const logging::FieldLogger log = log_.withField("device", request.device_id());
  log.trace("ReconfigureDevice()");

  storepb::FindDeviceRequest findDevice;
  findDevice.set_id(request.device_id());
  auto found = callPeer(context, *storeClient_, &Stub::FindDevice, findDevice);
  // Without this check an empty answer would pass as a device whose fields are all defaults.
  if (found.ok() && !found->has_device()) found = Error::local("the Store answered without the device record");
  if (!found.ok()) {
    log.withError(found.error()).error("Failed looking up device");
    return found.error();
  }
  // This refers into `found`, which has to stay in scope until the last use of `device` below.
  const storepb::Device& device = found->device();

  bool hasCurrentConfig = false;
  std::string currentConfigHash;
  if (device.has_config_id()) {
    storepb::FindDeviceConfigRequest findConfig;
    findConfig.set_id(device.config_id());
    auto current = callPeer(context, *storeClient_, &Stub::FindDeviceConfig, findConfig);
    // NOT_FOUND falls through with hasCurrentConfig still false, so a device naming a
    // configuration the Store no longer has is treated like one that never had any. Other errors
    // end the call.
    if (current.ok()) {
      hasCurrentConfig = current->has_device_config();
      currentConfigHash = current->hash_md5();
    } else if (!IsGrpcError(current.error(), grpc::StatusCode::NOT_FOUND)) {
      log.withError(current.error()).withField("config", device.config_id()).error("Failed looking up current config");
      return current.error();
    }
  }

  auto freshConfig = generateConfig(context, device);
  if (!freshConfig.ok()) {
    log.withError(freshConfig.error()).error("Failed generating new config for connected agent");
    return freshConfig.error();
  }

  storepb::CreateOrFindDeviceConfigRequest store;
  *store.mutable_device_config() = std::move(freshConfig).value();
  // Storing comes before the comparison because the new hash is only known from the Store's
  // answer; a call that ends unchanged has made this request too.
  auto stored = callPeer(context, *storeClient_, &Stub::CreateOrFindDeviceConfig, store);
  if (!stored.ok()) {
    log.withError(stored.error()).error("Failed looking up current config");
    return stored.error();
  }

  // With a current hash of "a1" and a stored hash of "a1" the call ends here; with "b2", or with
  // no current configuration, it goes on to announce. The device record is not updated in this
  // method, so a repeated call announces again until that record names the new configuration.
  const bool needsReconfig = !hasCurrentConfig || currentConfigHash != stored->hash_md5();
  if (!needsReconfig) {
    log.debug("Agent does not need reconfig");
    return reconfigpb::ReconfigureDeviceResponse();
  }
  if (!stored->has_device_config()) {
    // The new configuration's id is what the agent is told; without it there is nothing to announce.
    const Error error = Error::local("the Store kept the new config but answered without it");
    log.withError(error).error("Failed looking up current config");
    return error;
  }
  log.debug(hasCurrentConfig ? "Agent needs reconfig because config hash has changed" : "Agent needs initial config");

  const std::string& configId = stored->device_config().id();
  // The result of announcing is not passed back: the response below says reconfigured even when
  // the agent was not reached.
  announce(context, log, device.id(), configId);

  reconfigpb::ReconfigureDeviceResponse response;
  response.set_device_was_reconfigured(true);
  response.set_device_config_id(configId);
  return response;
}

// Tells the device's agent its new configuration id. Failures are only logged:
// the configuration is stored either way.
void ReconfigGrpcServer::announce(const CallContext& context, const logging::FieldLogger& log,
                                  const std::string& deviceId, const std::string& configId) const {
  // The message is built before the Redis check, so an encoding failure is logged even where no
  // Redis is configured.
  const auto message = tunnel::configChangedJson(configId);
  if (!message.ok()) {
    log.withError(message.error())
        .error("Failed marshalling server-to-agent config changed event tunnel message to json");
    return;
  }
  if (redisClient_ == nullptr) {
    log.warn("No Redis configured; config change not announced to agent");
    return;
  }
  const Status published = redisClient_->publish(context, tunnel::tunnelOutboxChannel(deviceId), *message);
  if (!published.ok()) {
    log.withError(published.error()).error("Failed publishing server-to-agent config changed event to Redis");
  }
}

}  // namespace corvane::reconfig
