/*
 * Copies configurations between two message types that share field names but not a C++ type.
 * copyConfig handles the top level and passes bundles, lambdas, Lua modules and endpoints to the
 * smaller templates, which can also be called alone. To and From are deduced from the arguments,
 * so a field touched here must exist under the same name in both types, or that direction does not
 * compile. Sources are only read; targets are expected to start empty, because list elements are
 * appended.
 */
#pragma once

// Field-by-field copies shared by both directions: the two forms' messages
// have the same field names, so each copy is written once for either pair.
// A field added to either form is copied here, or named with its reason among
// the fields dropped on purpose in tests/copy_completeness_test.cpp, which
// fails for any field that is neither.

#include "device_serde/device_serde.h"

namespace corvane::device_serde::detail {

// Adds to the end of the target list without clearing it. Also used for the modules nested in
// lambdas and trigger types.
template <typename To, typename From>
void copyLuaModules(const List<From>& from, List<To>* to) {
  to->Reserve(from.size());
  for (const From& module : from) {
    To* copy = to->Add();
    copy->set_module(module.module());
    copy->set_script_file_id(module.script_file_id());
  }
}

// Appends one bundle per source bundle, in the same order. The string lists inside are replaced by
// CopyFrom, which works across the two forms because both hold plain repeated strings.
template <typename To, typename From>
void copyBundles(const List<From>& from, List<To>* to) {
  to->Reserve(from.size());
  for (const From& bundle : from) {
    To* copy = to->Add();
    copy->set_name(bundle.name());
    copy->mutable_package_dependencies()->CopyFrom(bundle.package_dependencies());
    auto& deploys = *copy->mutable_file_deploys();
    for (const auto& [fileId, deploy] : bundle.file_deploys()) {
      // The lookup creates the entry. Keys are unique within the source map, so each target starts
      // out with default values in a newly added bundle.
      auto& target = deploys[fileId];
      target.set_dest_path(deploy.dest_path());
      target.set_unix_file_mode(deploy.unix_file_mode());
      target.set_unarchive(deploy.unarchive());
      target.mutable_exclude_dirs()->CopyFrom(deploy.exclude_dirs());
      target.set_size(deploy.size());
      // Keeps "not set" apart from 0: a plain set would turn an absent count into an explicit zero
      // on the result.
      if (deploy.has_unarchive_strip_components()) {
        target.set_unarchive_strip_components(deploy.unarchive_strip_components());
      }
    }
  }
}

// Copies one endpoint. The fields named here are the ones carried across; whatever else the target
// holds is left as it was.
template <typename To, typename From>
void copyEndpoint(const From& from, To* to) {
  to->set_id(from.id());
  to->set_name(from.name());
  if (from.has_description()) to->set_description(from.description());
  to->mutable_supported_protocol_schemes()->CopyFrom(from.supported_protocol_schemes());
  // The owner is always set on the result: empty when the source has none.
  to->set_owner_service_instance_id(from.owner_service_instance_id());
  // Calling mutable_tcp() and its siblings selects the oneof member even when the value is a
  // default, so a tcp endpoint with port 0 stays a tcp endpoint. With no type set, the target is
  // left without one. A member added to the oneof needs its own case here.
  switch (from.type_case()) {
    case From::kTcp: to->mutable_tcp()->set_port(from.tcp().port()); break;
    case From::kUdp: to->mutable_udp()->set_port(from.udp().port()); break;
    case From::kUds: to->mutable_uds()->set_path(from.uds().path()); break;
    case From::TYPE_NOT_SET: break;
  }
}

// Appends the lambdas in source order, each with its own copy of its Lua modules.
template <typename To, typename From>
void copyLambdas(const List<From>& from, List<To>* to) {
  to->Reserve(from.size());
  for (const From& lambda : from) {
    To* copy = to->Add();
    copy->set_id(lambda.id());
    copy->set_script_file_id(lambda.script_file_id());
    copy->set_script_content_type(lambda.script_content_type());
    copy->set_trigger_type_id(lambda.trigger_type_id());
    copyLuaModules(lambda.lua_modules(), copy->mutable_lua_modules());
  }
}

// Everything but the endpoints, whose conversion differs by direction only in
// what it drops, and `tags`, `indicator_led` and `created_at`, which are never carried.
template <typename To, typename From>
void copyConfig(const From& from, To* to) {
  // The target should be a new message, as ConfigFromStorePB and ConfigToStorePB pass. On a filled
  // one, the lists built with add_ calls would grow, and optional fields that the source lacks
  // would keep their old values.
  to->set_id(from.id());
  to->set_agent_id(from.agent_id());
  // Optional fields are set only when the source has them, so an absent chassis stays absent while
  // one set to the empty string is carried as set.
  if (from.has_chassis_id()) to->set_chassis_id(from.chassis_id());
  if (from.has_chassis_type_id()) to->set_chassis_type_id(from.chassis_type_id());
  if (from.has_hat_id()) to->set_hat_id(from.hat_id());
  if (from.has_hat_type_id()) to->set_hat_type_id(from.hat_type_id());
  if (from.has_device_type_id()) to->set_device_type_id(from.device_type_id());
  to->mutable_file_ids()->CopyFrom(from.file_ids());
  to->mutable_apt_key_file_ids()->CopyFrom(from.apt_key_file_ids());

  // Reserve only makes room ahead of the adds; the lists filled without it below give the same
  // kind of result.
  to->mutable_subscriptions()->Reserve(from.subscriptions_size());
  for (const auto& subscription : from.subscriptions()) {
    auto* copy = to->add_subscriptions();
    copy->set_id(subscription.id());
    copy->set_metric_family_regex(subscription.metric_family_regex());
    copy->set_capture_interval_ms(subscription.capture_interval_ms());
  }
  to->mutable_service_instances()->Reserve(from.service_instances_size());
  for (const auto& instance : from.service_instances()) {
    auto* copy = to->add_service_instances();
    copy->set_id(instance.id());
    copy->set_service_id(instance.service_id());
    copy->set_plan_id(instance.plan_id());
    // insert adds keys that are not there yet and would not overwrite existing ones; on the
    // element just added the map is empty, so every entry is carried.
    copy->mutable_metadata()->insert(instance.metadata().begin(), instance.metadata().end());
    if (instance.has_dashboard_url()) copy->set_dashboard_url(instance.dashboard_url());
  }
  copyBundles(from.bundles(), to->mutable_bundles());
  for (const auto& unit : from.systemd_services()) {
    auto* copy = to->add_systemd_services();
    copy->set_name(unit.name());
    // A unit without a file of its own stays that way, while started has no presence check and is
    // copied as its plain value.
    if (unit.has_service_file_id()) copy->set_service_file_id(unit.service_file_id());
    copy->set_started(unit.started());
  }
  copyLambdas(from.lambdas(), to->mutable_lambdas());
  for (const auto& trigger : from.lambda_trigger_types()) {
    auto* copy = to->add_lambda_trigger_types();
    copy->set_id(trigger.id());
    copy->set_script_file_id(trigger.script_file_id());
    copy->set_script_content_type(trigger.script_content_type());
    copyLuaModules(trigger.lua_modules(), copy->mutable_lua_modules());
  }
  for (const auto& source : from.apt_sources()) {
    auto* copy = to->add_apt_sources();
    copy->set_archive_type(source.archive_type());
    copy->set_repository_url(source.repository_url());
    // Same presence rule as above: an empty distribution that was set remains distinct from none.
    if (source.has_distribution()) copy->set_distribution(source.distribution());
    copy->mutable_components()->CopyFrom(source.components());
  }
  to->mutable_file_infos()->Reserve(from.file_infos_size());
  for (const auto& info : from.file_infos()) {
    auto* copy = to->add_file_infos();
    copy->set_id(info.id());
    copy->set_size(info.size());
    copy->set_filename(info.filename());
  }
  copyLuaModules(from.lua_modules(), to->mutable_lua_modules());
  to->mutable_endpoints()->Reserve(from.endpoints_size());
  // Each endpoint is filled in place inside the target list, so order is kept and no temporary is
  // needed.
  for (const auto& endpoint : from.endpoints()) copyEndpoint(endpoint, to->add_endpoints());
}

}  // namespace corvane::device_serde::detail
