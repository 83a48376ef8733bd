#pragma once

// Conversions of a device configuration between the store form (what the
// Store keeps) and the device form (what devices and reconfiguration lambdas
// see). Fields are matched by name; every message of a result is new and the
// source is left unchanged. Neither form's extras cross over: `tags` and
// `indicator_led` are not carried, nor is a file record's `created_at`, nor an
// endpoint's `device_id` and `service_instance_id`; every resulting endpoint
// has its owner set (empty when the source had none).

#include <google/protobuf/repeated_ptr_field.h>

#include "corvane/device/v1/device_config.pb.h"
#include "corvane/store/v1/device_config.pb.h"

namespace corvane::device_serde {

using DeviceForm = corvane::device::v1::DeviceConfig;
using StoreForm = corvane::store::v1::DeviceConfig;
template <typename T>
using List = google::protobuf::RepeatedPtrField<T>;

DeviceForm ConfigFromStorePB(const StoreForm& config);
StoreForm ConfigToStorePB(const DeviceForm& config);

}  // namespace corvane::device_serde
