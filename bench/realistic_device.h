#pragma once

// The device the benchmarks reconfigure: chassis, hat, 20 lambdas of which 10
// apply, 3 trigger types, 5 service instances, and one reconfiguration lambda
// that answers with the configuration plus 3 endpoints.

#include "corvane/store/v1/device_ops.pb.h"
#include "fakes/fake_lambda.h"
#include "fakes/fake_store.h"

namespace corvane::bench {

inline constexpr const char* kRealisticDeviceId = "device-c6hq1gvnq2n3k1rtqf6g";

// Puts the device and everything it refers to into the Store; gives the device record.
store::v1::Device seedRealisticDevice(fakes::FakeStore& store);

// The reconfiguration lambda: answers with the configuration it was given plus
// three endpoints, computed from the first event and kept.
fakes::FakeLambda::Handler publishEndpoints();

}  // namespace corvane::bench
