/*
 * Copies what a device configuration carries into Store records, one awaited Store call after
 * another. One method turns each published endpoint into a record and upserts it; the other looks
 * up each service instance, compares dashboard URLs and updates the record when they differ. A
 * failed call is logged and the loop goes on, so the returned tasks carry no error and callers
 * learn of failures from the log alone.
 */
#include "reconfig/write_back.h"

#include <utility>

namespace corvane::reconfig {
namespace {

// The device id comes from the caller, since it is not read from the entry. Optional fields are
// copied only when present, so an unset one stays unset in the record instead of becoming an empty
// string.
storepb::Endpoint endpointRecord(const devicepb::DeviceConfig::Endpoint& entry, const std::string& deviceId) {
  storepb::Endpoint record;
  record.set_id(entry.id());
  record.set_name(entry.name());
  if (entry.has_description()) record.set_description(entry.description());
  *record.mutable_supported_protocol_schemes() = entry.supported_protocol_schemes();
  record.set_device_id(deviceId);
  if (entry.has_service_instance_id()) {
    record.set_service_instance_id(entry.service_instance_id());
    // The same instance is recorded as the endpoint's owner; without an instance id both fields
    // stay unset.
    record.set_owner_service_instance_id(entry.service_instance_id());
  }
  // Only the branch for the type in use calls a mutable accessor, because calling one marks that
  // field as set. An entry with no type gives a record with none.
  switch (entry.type_case()) {
    case devicepb::DeviceConfig::Endpoint::kTcp: record.mutable_tcp()->set_port(entry.tcp().port()); break;
    case devicepb::DeviceConfig::Endpoint::kUdp: record.mutable_udp()->set_port(entry.udp().port()); break;
    case devicepb::DeviceConfig::Endpoint::kUds: record.mutable_uds()->set_path(entry.uds().path()); break;
    case devicepb::DeviceConfig::Endpoint::TYPE_NOT_SET: break;
  }
  return record;
}

}  // namespace

WriteBack::WriteBack(std::shared_ptr<const storeclient::StoreGateway> store, logging::FieldLogger log)
    : store_(std::move(store)), log_(std::move(log)) {}

Task<void> WriteBack::endpoints(const CallContext& context, const devicepb::DeviceConfig& config,
                          const std::string& deviceId) const {
  // The parameters are references and a coroutine does not copy what they refer to, so the caller
  // must keep context, config and deviceId alive until the task finishes.
  for (const auto& entry : config.endpoints()) {
    if (Status status = co_await store_->upsertEndpoint(context, endpointRecord(entry, deviceId)); !status.ok()) {
      log_.withError(status.error()).error("Failed storing endpoint published by device reconfig lambda");
    }
  }
}

Task<void> WriteBack::dashboardUrls(const CallContext& context, const storepb::DeviceConfig& config) const {
  for (const auto& entry : config.service_instances()) {
    auto found = co_await store_->findServiceInstance(context, entry.id());
    if (!found.ok()) {
      log_.withError(found.error()).error("Failed looking up service instance");
      continue;
    }
    storepb::ServiceInstance& record = *found;
    // Presence is compared as well as text: an unset URL and one set to the empty string both read
    // as "", yet count as different.
    const bool same = entry.has_dashboard_url() == record.has_dashboard_url() &&
                      entry.dashboard_url() == record.dashboard_url();
    if (same) continue;
    if (entry.has_dashboard_url()) {
      record.set_dashboard_url(entry.dashboard_url());
    } else {
      record.clear_dashboard_url();
    }
    // The record is moved out of the lookup result here and must not be read afterwards.
    if (Status updated = co_await store_->updateServiceInstance(context, std::move(record)); !updated.ok()) {
      log_.withError(updated.error()).error("Failed updating service instance dashboard url");
    } else {
      log_.debug("Updated service instance to update dashboard url");
    }
  }
}

}  // namespace corvane::reconfig
