#pragma once

// Reading counted values back from a Prometheus text exposition.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// The sample lines of the metric `name` in a text exposition, in their order
// there and without their line ends: "name value" or "name{labels} value".
// Lines of other metrics, those whose name only begins with `name`
// included, and the HELP and TYPE comments are left out.
inline std::vector<std::string> metricSamples(std::string_view exposition, std::string_view name) {
  std::vector<std::string> samples;
  while (!exposition.empty()) {
    const std::size_t end = exposition.find('\n');
    const std::string_view line = exposition.substr(0, end);
    exposition.remove_prefix(end == std::string_view::npos ? exposition.size() : end + 1);
    if (line.size() > name.size() && line.starts_with(name) &&
        (line[name.size()] == ' ' || line[name.size()] == '{')) {
      samples.emplace_back(line);
    }
  }
  return samples;
}

}  // namespace corvane::testing
