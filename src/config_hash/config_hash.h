#pragma once

#include <string>

#include "corvane/store/v1/device_config.pb.h"

// The hash by which a Store knows a device configuration: the one rule of
// the Stores of this tree (the scriptable Store of the tests and the
// development Store), so that both give an unchanged configuration the same
// hash, and the server can tell a changed one from it.
namespace corvane::confighash {

// The 16-byte MD5 digest of the configuration's deterministic serialization,
// its id left out: two configurations that differ only in their id have the
// same hash.
std::string deviceConfigHash(const corvane::store::v1::DeviceConfig& config);

}  // namespace corvane::confighash
