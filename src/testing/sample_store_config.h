#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvane/store/v1/device_config.pb.h"

namespace corvane::testing {

// A small Store-form configuration (agent, chassis, a file, a tag, a
// subscription, an endpoint) with one service instance whose metadata is
// `metadata`, in that order: configurations that differ only in it tell
// whether the Store keeps them apart by their content.
corvane::store::v1::DeviceConfig sampleStoreConfig(const std::vector<std::pair<std::string, std::string>>& metadata);

}  // namespace corvane::testing
