#pragma once

#include "corvane/device/v1/device_config.pb.h"

namespace corvane::testing {

// A device-form configuration with every field set at least once: optional
// fields present (some with their zero value), every oneof member, maps with
// several keys, texts that need escaping, and a time stamp with nanoseconds.
corvane::device::v1::DeviceConfig fullDeviceConfig();

// A configuration the size of a real fleet device's: `lambdas` lambdas,
// `serviceInstances` service instances with metadata, `files` file ids and
// file infos, `endpoints` endpoints.
corvane::device::v1::DeviceConfig realisticDeviceConfig(int lambdas = 30, int serviceInstances = 10, int files = 60,
                                                        int endpoints = 5);

}  // namespace corvane::testing
