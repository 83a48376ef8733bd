#include "testing/sample_store_config.h"

#include <google/protobuf/util/json_util.h>

#include <cstdlib>

namespace corvane::testing {

corvane::store::v1::DeviceConfig sampleStoreConfig(const std::vector<std::pair<std::string, std::string>>& metadata) {
  corvane::store::v1::DeviceConfig config;
  const auto parsed = google::protobuf::util::JsonStringToMessage(
      R"({"agentId": "agent-1", "chassisId": "ch-1", "fileIds": ["file-1"], "tags": ["t1"],
          "subscriptions": [{"id": "sub-1", "metricFamilyRegex": "^node_", "captureIntervalMs": 15000}],
          "endpoints": [{"id": "ep-1", "name": "web", "tcp": {"port": 8080}}]})",
      &config);
  if (!parsed.ok()) std::abort();  // the text above is fixed: a schema change must fix it too
  auto* instance = config.add_service_instances();
  instance->set_id("si-1");
  for (const auto& [key, value] : metadata) (*instance->mutable_metadata())[key] = value;
  return config;
}

}  // namespace corvane::testing
