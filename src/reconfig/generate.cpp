/*
 * Builds a device's configuration from Store lookups made one after another, lets the lambdas
 * revise it and writes their results back. generateConfig adds the records part by part and
 * gathers in fileIds the ids of the files they refer to. runLambdas then works on the device form
 * of the result, and after it storeEndpoints and writeDashboardUrls send the published values to
 * the Store. File records are fetched last, for the list as the lambdas left it. A failed lookup,
 * upload or revision ends the generation, while a failed write-back is logged and passed over.
 */
#include <algorithm>

#include "corvane/store/v1/chassis_ops.pb.h"
#include "corvane/store/v1/file_info_ops.pb.h"
#include "corvane/store/v1/hat_ops.pb.h"
#include "corvane/store/v1/lambda_ops.pb.h"
#include "corvane/store/v1/lambda_trigger_type_ops.pb.h"
#include "corvane/store/v1/service_instance_ops.pb.h"
#include "corvane/store/v1/subscription_ops.pb.h"
#include "device_serde/device_serde.h"
#include "reconfig/peer_call.h"
#include "reconfig/reconfig_grpc_server.h"
#include "stringarray/stringarray.h"
#include "util/optional_text.h"

namespace corvane::reconfig {
namespace {

using Stub = storepb::Store::StubInterface;
using LuaModule = storepb::DeviceConfig::LuaModule;

// A successful answer that lacks its record counts as a failure of that call.
template <typename Response, typename HasRecord>
void requireRecord(Result<Response>& answer, HasRecord hasRecord, std::string_view what) {
  // An answer that has already failed is left alone, so the peer's own error reaches the log.
  // Callers can then read the record after a single ok() check.
  if (answer.ok() && !hasRecord(*answer)) answer = Error::local("the Store answered without the " + std::string(what));
}

// Modules a script uses, by a plain search for their names anywhere in it.
template <typename Modules>
void attachLuaModules(std::string_view script, const LuaModule& inspect, const LuaModule& redis, Modules* modules) {
  // The search is case-sensitive and ignores context: a script with "inspected" in a comment gets
  // the inspect module, one with "Inspect" does not. When both names occur, inspect is added
  // before redis.
  if (script.find("inspect") != std::string_view::npos) *modules->Add() = inspect;
  if (script.find("redis") != std::string_view::npos) *modules->Add() = redis;
}

// Turns an endpoint of the device form into a Store record, adding the device's id, which the
// entry is not asked for.
storepb::Endpoint endpointRecord(const devicepb::DeviceConfig::Endpoint& entry, const std::string& deviceId) {
  storepb::Endpoint record;
  record.set_id(entry.id());
  record.set_name(entry.name());
  // Presence is carried over, so a missing description stays missing and does not become an empty
  // one.
  if (entry.has_description()) record.set_description(entry.description());
  *record.mutable_supported_protocol_schemes() = entry.supported_protocol_schemes();
  record.set_device_id(deviceId);
  // The instance is entered both as the endpoint's service instance and as its owner; an endpoint
  // without one gets neither field.
  if (entry.has_service_instance_id()) {
    record.set_service_instance_id(entry.service_instance_id());
    record.set_owner_service_instance_id(entry.service_instance_id());
  }
  // The record takes the type of the entry: tcp with port 8080 stays tcp with port 8080, and an
  // entry without a type gives a record without one.
  switch (entry.type_case()) {
    case devicepb::DeviceConfig::Endpoint::kTcp: record.mutable_tcp()->set_port(entry.tcp().port()); break;
    case devicepb::DeviceConfig::Endpoint::kUdp: record.mutable_udp()->set_port(entry.udp().port()); break;
    case devicepb::DeviceConfig::Endpoint::kUds: record.mutable_uds()->set_path(entry.uds().path()); break;
    case devicepb::DeviceConfig::Endpoint::TYPE_NOT_SET: break;
  }
  return record;
}

}  // namespace

Result<storepb::DeviceConfig> ReconfigGrpcServer::generateConfig(const CallContext& context,
                                                                 const storepb::Device& device) const {
  log_.trace("generateConfig()");

  // Held outside the block because the configuration is created only after the subscription
  // lookup. For a device without a chassis both stay empty and the fields are left unset.
  std::optional<std::string> chassisId;
  std::optional<std::string> chassisTypeId;
  if (device.has_chassis_id()) {
    storepb::FindChassisRequest request;
    request.set_id(device.chassis_id());
    auto chassis = callPeer(context, *storeClient_, &Stub::FindChassis, request);
    requireRecord(chassis, [](const auto& r) { return r.has_chassis(); }, "chassis record");
    if (!chassis.ok()) {
      log_.withError(chassis.error()).error("Failed locating device");
      return chassis.error();
    }
    chassisId = util::StringOrNil(chassis->chassis().id());
    chassisTypeId = util::StringOrNil(chassis->chassis().chassis_type_id());
  }

  storepb::FindSubscriptionRequest subscriptionRequest;
  subscriptionRequest.set_id(std::string(kDefaultSubscriptionId));
  auto subscription = callPeer(context, *storeClient_, &Stub::FindSubscription, subscriptionRequest);
  requireRecord(subscription, [](const auto& r) { return r.has_subscription(); }, "subscription record");
  if (!subscription.ok()) {
    log_.withError(subscription.error()).error("Failed locating default subscription");
    return subscription.error();
  }

  storepb::DeviceConfig config;
  config.set_agent_id(device.agent_id());
  if (chassisId) config.set_chassis_id(*chassisId);
  if (chassisTypeId) config.set_chassis_type_id(*chassisTypeId);
  auto* defaultSubscription = config.add_subscriptions();
  defaultSubscription->set_id(subscription->subscription().id());
  defaultSubscription->set_metric_family_regex(subscription->subscription().metric_family_regex());
  defaultSubscription->set_capture_interval_ms(subscription->subscription().capture_interval_millis());
  if (device.has_hat_id()) config.set_hat_id(device.hat_id());
  if (device.has_device_type_id()) config.set_device_type_id(device.device_type_id());

  if (device.has_hat_id()) {
    storepb::FindHatRequest request;
    request.set_id(device.hat_id());
    auto hat = callPeer(context, *storeClient_, &Stub::FindHat, request);
    requireRecord(hat, [](const auto& r) { return r.has_hat(); }, "hat record");
    if (!hat.ok()) {
      log_.withError(hat.error()).error("Failed looking up hat");
      return hat.error();
    }
    // A hat record may lack a type; the configuration then carries the hat's id alone.
    if (hat->hat().has_hat_type_id()) config.set_hat_type_id(hat->hat().hat_type_id());
  }

  // Collects ids in the order of the steps below. Repeats are allowed here, as when two lambdas
  // share a file; they are removed after the revision.
  std::vector<std::string> fileIds;
  LuaModule inspectLuaModule;
  LuaModule redisLuaModule;
  // The tuples hold pointers, so the loop fills the two local modules themselves. Scripts further
  // down receive copies of these modules, which is why the uploads must come before the lambdas: a
  // module copied earlier would lack its name and script file id.
  for (auto [file, module, name] : {std::tuple{&inspectLua_, &inspectLuaModule, "inspect"},
                                    std::tuple{&redisLua_, &redisLuaModule, "redis"}}) {
    auto uploaded = upload(context, *file);
    if (!uploaded.ok()) return uploaded.error();
    fileIds.push_back(uploaded->id());
    module->set_module(name);
    module->set_script_file_id(uploaded->id());
    *config.add_lua_modules() = *module;
  }

  // The request has no filter; shouldDeployToDevice makes the choice for this device below.
  auto lambdas = callPeer(context, *storeClient_, &Stub::FindLambdas, storepb::FindLambdasRequest());
  if (!lambdas.ok()) {
    log_.withError(lambdas.error()).error("Failed looking up lambdas");
    return lambdas.error();
  }
  std::vector<std::string> lambdaTriggerTypeIds;
  for (const storepb::Lambda& lambda : lambdas->lambdas()) {
    if (!shouldDeployToDevice(lambda, device)) continue;
    auto* entry = config.add_lambdas();
    entry->set_id(lambda.id());
    entry->set_script_content_type(lambda.script_content_type());
    entry->set_trigger_type_id(lambda.trigger_type_id());
    // A lambda without a script still gets its entry, but no script file id and no modules. One
    // named "blink" with a script has it uploaded as "blink.lambda.lua".
    if (!lambda.script().empty()) {
      auto script = upload(context, util::GeneratedFile::of(lambda.name() + ".lambda.lua", lambda.script()));
      if (!script.ok()) return script.error();
      entry->set_script_file_id(script->id());
      fileIds.push_back(script->id());
      attachLuaModules(lambda.script(), inspectLuaModule, redisLuaModule, entry->mutable_lua_modules());
    }
    // Noted only for lambdas that passed the check above, so trigger types used solely by other
    // lambdas are not looked up.
    if (!lambda.trigger_type_id().empty()) lambdaTriggerTypeIds.push_back(lambda.trigger_type_id());
    fileIds.insert(fileIds.end(), lambda.file_info_ids().begin(), lambda.file_info_ids().end());
  }

  // Lambdas may share a trigger type: the ids "b", "a", "b" become "a", "b". Each type is thus
  // looked up once, and the order of the entries does not depend on the order of the lambdas.
  for (const std::string& triggerTypeId : stringarray::Unique(lambdaTriggerTypeIds, stringarray::Order::Ascending)) {
    storepb::FindLambdaTriggerTypeRequest request;
    request.set_id(triggerTypeId);
    auto found = callPeer(context, *storeClient_, &Stub::FindLambdaTriggerType, request);
    requireRecord(found, [](const auto& r) { return r.has_lambda_trigger_type(); }, "lambda trigger type");
    if (!found.ok()) {
      log_.withError(found.error()).error("Failed looking up lambda trigger type");
      return found.error();
    }
    const storepb::LambdaTriggerType& triggerType = found->lambda_trigger_type();
    // Such a type gets no entry of its own, although the lambda's entry above keeps its trigger
    // type id.
    if (!triggerType.runs_at_devices()) continue;
    auto* entry = config.add_lambda_trigger_types();
    entry->set_id(triggerType.id());
    entry->set_script_content_type(triggerType.script_content_type());
    // An absent script and an empty one are treated alike: the entry stays, without a file or
    // modules.
    if (triggerType.has_script() && !triggerType.script().empty()) {
      auto script =
          upload(context, util::GeneratedFile::of(triggerType.name() + ".lambdaTriggerType.lua", triggerType.script()));
      if (!script.ok()) return script.error();
      entry->set_script_file_id(script->id());
      fileIds.push_back(script->id());
      attachLuaModules(triggerType.script(), inspectLuaModule, redisLuaModule, entry->mutable_lua_modules());
    }
  }

  storepb::FindServiceInstancesRequest instancesRequest;
  instancesRequest.mutable_filter()->set_device_id(device.id());
  auto instances = callPeer(context, *storeClient_, &Stub::FindServiceInstances, instancesRequest);
  if (!instances.ok()) {
    log_.withError(instances.error()).error("Failed finding related service instances");
    return instances.error();
  }
  for (const storepb::ServiceInstance& instance : instances->service_instances()) {
    // The record's dashboard URL is not copied into the entry. An entry has one after the revision
    // only if a lambda supplied it, and writeDashboardUrls takes a missing one as a reason to
    // clear the stored URL.
    auto* entry = config.add_service_instances();
    entry->set_id(instance.id());
    entry->set_service_id(instance.service_id());
    entry->set_plan_id(instance.plan_id());
    entry->mutable_metadata()->insert(instance.metadata().begin(), instance.metadata().end());
  }
  *config.mutable_file_ids() = {fileIds.begin(), fileIds.end()};

  // The file ids must be in `config` before this conversion, so that the lambdas' input includes
  // them. Afterwards `config` is replaced by the revised form converted back.
  devicepb::DeviceConfig pbConfig = device_serde::ConfigFromStorePB(config);
  if (Status status = runLambdas(context, pbConfig, device.id()); !status.ok()) return status.error();
  config = device_serde::ConfigToStorePB(pbConfig);

  // Reached only when the whole run of lambdas succeeded, so a revision that broke off midway
  // publishes nothing.
  storeEndpoints(context, pbConfig, device);
  writeDashboardUrls(context, config);

  // Read back from `config` because the lambdas may have changed the list; the earlier content of
  // fileIds is out of date. Blanks and repeats go and the order stays: "f1", "", "f2", "f1" become
  // "f1", "f2".
  fileIds.assign(config.file_ids().begin(), config.file_ids().end());
  fileIds = stringarray::Unique(stringarray::Delete(fileIds, {""}, stringarray::Order::AsGiven),
                              stringarray::Order::AsGiven);
  *config.mutable_file_ids() = {fileIds.begin(), fileIds.end()};
  // With no ids left there is nothing to look up. A failure of this lookup does end the
  // generation, unlike those of the write-backs above.
  if (!fileIds.empty()) {
    storepb::FindFileInfosRequest request;
    *request.mutable_filter()->mutable_ids() = config.file_ids();
    auto infos = callPeer(context, *storeClient_, &Stub::FindFileInfos, request);
    if (!infos.ok()) return infos.error();
    *config.mutable_file_infos() = std::move(*infos->mutable_file_infos());
  }
  return config;
}

// Endpoints the lambdas published go to the Store unless it keeps them already;
// a failure is logged and the next one tried.
void ReconfigGrpcServer::storeEndpoints(const CallContext& context, const devicepb::DeviceConfig& config,
                                        const storepb::Device& device) const {
  for (const auto& entry : config.endpoints()) {
    if (Status status = upsertEndpoint(context, endpointRecord(entry, device.id())); !status.ok()) {
      log_.withError(status.error()).error("Failed storing endpoint published by device reconfig lambda");
    }
  }
}

// Dashboard URLs the lambdas set (or cleared) are written back to the service
// instances; failures are logged and the next instance tried.
void ReconfigGrpcServer::writeDashboardUrls(const CallContext& context, const storepb::DeviceConfig& config) const {
  for (const auto& entry : config.service_instances()) {
    storepb::FindServiceInstanceRequest request;
    request.set_id(entry.id());
    auto found = callPeer(context, *storeClient_, &Stub::FindServiceInstance, request);
    requireRecord(found, [](const auto& r) { return r.has_service_instance(); }, "service instance record");
    if (!found.ok()) {
      log_.withError(found.error()).error("Failed looking up service instance");
      continue;
    }
    // The record just read is edited in place and sent back whole, so its other fields return with
    // the values the Store gave.
    storepb::ServiceInstance& record = *found->mutable_service_instance();
    // Presence is compared along with the text, because an unset URL also reads as "". An entry
    // set to "" against a record without a URL therefore counts as a change, while two unset ones
    // do not.
    const bool same = entry.has_dashboard_url() == record.has_dashboard_url() &&
                      entry.dashboard_url() == record.dashboard_url();
    if (same) continue;
    if (entry.has_dashboard_url()) {
      record.set_dashboard_url(entry.dashboard_url());
    } else {
      record.clear_dashboard_url();
    }
    // `record` is moved into the update next and must not be read after that.
    storepb::UpdateServiceInstanceRequest update;
    *update.mutable_service_instance() = std::move(record);
    auto updated = callPeer(context, *storeClient_, &Stub::UpdateServiceInstance, update);
    if (!updated.ok()) {
      log_.withError(updated.error()).error("Failed updating service instance dashboard url");
    } else {
      log_.debug("Updated service instance to update dashboard url");
    }
  }
}

}  // namespace corvane::reconfig
