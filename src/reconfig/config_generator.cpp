/*
 * Builds a device's configuration from the Store's records, filling one DeviceConfig step by step.
 * generate() runs the steps in a fixed order and stops at the first error; the Lua modules kept
 * early on are handed to the steps for lambdas and trigger types, whose entries refer to them.
 * File ids pile up in the configuration on the way, possibly repeated. attachFileInfos is a
 * separate call that tidies those ids and fetches their records, so it belongs after the last step
 * that adds one.
 */
#include "reconfig/config_generator.h"

#include <utility>

#include "lua_libs/lua_libs.h"
#include "text_lists/text_lists.h"

namespace corvane::reconfig {
namespace {

// Modules a script uses, by a plain search for their names anywhere in it.
template <typename Modules>
void attachLuaModules(std::string_view script, const storepb::DeviceConfig::LuaModule& inspect,
                      const storepb::DeviceConfig::LuaModule& redis, Modules* modules) {
  // A script that mentions redis only in a remark gets that module too. inspect is added before
  // redis whatever their order in the script, so the same script gives the same list.
  if (script.find("inspect") != std::string_view::npos) *modules->Add() = inspect;
  if (script.find("redis") != std::string_view::npos) *modules->Add() = redis;
}

}  // namespace

// Decides by the one run_at case that is set. There is no default label, so a compiler that checks
// switches over enums can point out a case added later.
bool shouldDeployToDevice(const storepb::Lambda& lambda, const storepb::Device& device) {
  const storepb::LambdaRunAt& runAt = lambda.run_at();
  switch (runAt.run_at_case()) {
    case storepb::LambdaRunAt::kAllDevices: return runAt.all_devices();
    case storepb::LambdaRunAt::kDeviceId: return runAt.device_id() == device.id();
    case storepb::LambdaRunAt::kDevicesWithTagIds: {
      if (!runAt.devices_with_tag_ids()) return false;
      const std::vector<std::string> deviceTags(device.tag_ids().begin(), device.tag_ids().end());
      for (const auto& tag : runAt.tag_ids()) {
        // The device needs every tag listed: for tags a and b, a device with only a is refused and
        // one with a, b and c is accepted. An empty list refuses no device.
        if (!text_lists::Contains(deviceTags, tag)) return false;
      }
      return true;
    }
    case storepb::LambdaRunAt::kControlPlane:
    case storepb::LambdaRunAt::RUN_AT_NOT_SET: return false;
  }
  return false;
}

// The two embedded modules are turned into files once, and each generate() call reuses them.
ConfigGenerator::ConfigGenerator(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log)
    : store_(std::move(store)),
      log_(std::move(log)),
      inspectLua_(storeclient::GeneratedFile::of("inspect.lua", lua_libs::inspectLua())),
      redisLua_(storeclient::GeneratedFile::of("redis.lua", lua_libs::redisLua())) {}

Task<Result<storepb::DeviceConfig>> ConfigGenerator::generate(const CallContext& context,
                                                        const storepb::Device& device) const {
  log_.trace("generateConfig()");
  storepb::DeviceConfig config;
  if (Status added = co_await addChassisAndSubscription(context, device, config); !added.ok()) co_return added.error();
  if (Status added = co_await addHat(context, device, config); !added.ok()) co_return added.error();
  // Comes before the lambdas because their entries copy the file ids of these modules.
  auto modules = co_await addLuaModules(context, config);
  if (!modules.ok()) co_return modules.error();
  if (Status added = co_await addLambdas(context, device, *modules, config); !added.ok()) co_return added.error();
  if (Status added = co_await addServiceInstances(context, device, config); !added.ok()) co_return added.error();
  co_return config;
}

Task<Status> ConfigGenerator::addChassisAndSubscription(const CallContext& context, const storepb::Device& device,
                                                  storepb::DeviceConfig& config) const {
  if (device.has_chassis_id()) {
    auto chassis = co_await store_->findChassis(context, device.chassis_id());
    if (!chassis.ok()) co_return failed(chassis.error(), "Failed locating device");
    // An empty id is left unset.
    if (!chassis->id().empty()) config.set_chassis_id(chassis->id());
    if (!chassis->chassis_type_id().empty()) config.set_chassis_type_id(chassis->chassis_type_id());
  }
  auto subscription = co_await store_->findSubscription(context, std::string(kDefaultSubscriptionId));
  // Every device gets this subscription, so generation fails when it cannot be read.
  if (!subscription.ok()) co_return failed(subscription.error(), "Failed locating default subscription");

  config.set_agent_id(device.agent_id());
  auto* defaultSubscription = config.add_subscriptions();
  defaultSubscription->set_id(subscription->id());
  defaultSubscription->set_metric_family_regex(subscription->metric_family_regex());
  // Both fields are in milliseconds; only their names differ, so nothing is converted.
  defaultSubscription->set_capture_interval_ms(subscription->capture_interval_millis());
  if (device.has_hat_id()) config.set_hat_id(device.hat_id());
  if (device.has_device_type_id()) config.set_device_type_id(device.device_type_id());
  co_return Status::success();
}

Task<Status> ConfigGenerator::addHat(const CallContext& context, const storepb::Device& device,
                               storepb::DeviceConfig& config) const {
  // The hat's id is already set by addChassisAndSubscription; this step adds only its type, which
  // takes a look-up of its own.
  if (!device.has_hat_id()) co_return Status::success();
  auto hat = co_await store_->findHat(context, device.hat_id());
  if (!hat.ok()) co_return failed(hat.error(), "Failed looking up hat");
  if (hat->has_hat_type_id()) config.set_hat_type_id(hat->hat_type_id());
  co_return Status::success();
}

// The embedded modules every configuration carries, kept as files.
Task<Result<ConfigGenerator::LuaModules>> ConfigGenerator::addLuaModules(const CallContext& context,
                                                                   storepb::DeviceConfig& config) const {
  LuaModules modules;
  // The tuples hold pointers, so the loop fills the members of modules itself. The fixed sequence
  // also keeps file ids and modules in the same order each time, which matters because the Store
  // tells configurations apart by the order of their entries.
  for (auto [file, module, name] : {std::tuple{&inspectLua_, &modules.inspect, "inspect"},
                                    std::tuple{&redisLua_, &modules.redis, "redis"}}) {
    auto kept = co_await store_->keepFile(context, *file);
    if (!kept.ok()) co_return kept.error();
    config.add_file_ids(kept->id());
    module->set_module(name);
    module->set_script_file_id(kept->id());
    *config.add_lua_modules() = *module;
  }
  co_return modules;
}

// The lambdas that run at the device, their scripts kept as files, and then
// the trigger types they name.
Task<Status> ConfigGenerator::addLambdas(const CallContext& context, const storepb::Device& device,
                                   const LuaModules& modules, storepb::DeviceConfig& config) const {
  auto lambdas = co_await store_->findLambdas(context);
  if (!lambdas.ok()) co_return failed(lambdas.error(), "Failed looking up lambdas");
  std::vector<std::string> triggerTypeIds;
  for (const storepb::Lambda& lambda : *lambdas) {
    if (!shouldDeployToDevice(lambda, device)) continue;
    auto* entry = config.add_lambdas();
    entry->set_id(lambda.id());
    entry->set_script_content_type(lambda.script_content_type());
    entry->set_trigger_type_id(lambda.trigger_type_id());
    // A lambda without a script keeps its entry, but gets no script file and no modules.
    if (!lambda.script().empty()) {
      // A lambda named blink has its script kept as blink.lambda.lua.
      auto script = co_await store_->keepFile(context, storeclient::GeneratedFile::of(lambda.name() + ".lambda.lua", lambda.script()));
      if (!script.ok()) co_return script.error();
      entry->set_script_file_id(script->id());
      config.add_file_ids(script->id());
      attachLuaModules(lambda.script(), modules.inspect, modules.redis, entry->mutable_lua_modules());
    }
    // Several lambdas may name the same type, so the ids are only collected here and looked up
    // once each after the loop.
    if (!lambda.trigger_type_id().empty()) triggerTypeIds.push_back(lambda.trigger_type_id());
    for (const std::string& fileId : lambda.file_info_ids()) config.add_file_ids(fileId);
  }
  co_return co_await addLambdaTriggerTypes(context, triggerTypeIds, modules, config);
}

// Each trigger type once, in the order of their ids; only those that run at
// devices go into the configuration.
Task<Status> ConfigGenerator::addLambdaTriggerTypes(const CallContext& context, const std::vector<std::string>& triggerTypeIds,
                                              const LuaModules& modules, storepb::DeviceConfig& config) const {
  // Ids t2, t1, t2 are handled as t1, t2, so the order of the lambdas does not affect the order of
  // the trigger types.
  for (const std::string& triggerTypeId : text_lists::Unique(triggerTypeIds, text_lists::Order::Ascending)) {
    auto triggerType = co_await store_->findLambdaTriggerType(context, triggerTypeId);
    if (!triggerType.ok()) co_return failed(triggerType.error(), "Failed looking up lambda trigger type");
    // Skipped only after the look-up, so a type that cannot be read fails the generation even if
    // it would not run at devices.
    if (!triggerType->runs_at_devices()) continue;
    auto* entry = config.add_lambda_trigger_types();
    entry->set_id(triggerType->id());
    entry->set_script_content_type(triggerType->script_content_type());
    if (triggerType->has_script() && !triggerType->script().empty()) {
      auto script = co_await store_->keepFile(
          context, storeclient::GeneratedFile::of(triggerType->name() + ".lambdaTriggerType.lua", triggerType->script()));
      if (!script.ok()) co_return script.error();
      entry->set_script_file_id(script->id());
      config.add_file_ids(script->id());
      attachLuaModules(triggerType->script(), modules.inspect, modules.redis, entry->mutable_lua_modules());
    }
  }
  co_return Status::success();
}

Task<Status> ConfigGenerator::addServiceInstances(const CallContext& context, const storepb::Device& device,
                                            storepb::DeviceConfig& config) const {
  auto instances = co_await store_->findServiceInstancesOfDevice(context, device.id());
  if (!instances.ok()) co_return failed(instances.error(), "Failed finding related service instances");
  for (const storepb::ServiceInstance& instance : *instances) {
    auto* entry = config.add_service_instances();
    entry->set_id(instance.id());
    entry->set_service_id(instance.service_id());
    entry->set_plan_id(instance.plan_id());
    entry->mutable_metadata()->insert(instance.metadata().begin(), instance.metadata().end());
  }
  co_return Status::success();
}

Task<Status> ConfigGenerator::attachFileInfos(const CallContext& context, storepb::DeviceConfig& config) const {
  std::vector<std::string> fileIds(config.file_ids().begin(), config.file_ids().end());
  // Blank ids go first, then repeats, with the first occurrence keeping its place: a, "", b, a
  // becomes a, b.
  fileIds = text_lists::Unique(text_lists::Delete(fileIds, {""}, text_lists::Order::AsGiven),
                                text_lists::Order::AsGiven);
  *config.mutable_file_ids() = {fileIds.begin(), fileIds.end()};
  if (fileIds.empty()) co_return Status::success();
  auto infos = co_await store_->findFileInfos(context, fileIds);
  if (!infos.ok()) co_return infos.error();
  // Cleared only once the look-up has succeeded, so a failure leaves the earlier records in place
  // and a repeated call does not append them twice.
  config.mutable_file_infos()->Clear();
  // Records are taken in the order of the answer, which need not be that of the ids.
  for (auto& info : *infos) *config.add_file_infos() = std::move(info);
  co_return Status::success();
}

// Logs the message with the error and hands the same error back, so callers can log and return in
// one statement while the status stays as the Store gave it.
Error ConfigGenerator::failed(Error error, std::string_view message) const {
  log_.withError(error).error(std::string(message));
  return error;
}

}  // namespace corvane::reconfig
