#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.h"
#include "logging/logger.h"
#include "preview/device_preview.h"
#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

// One device's preview as the command reports it.
struct PreviewReport {
  bool wouldChange = false;
  // The readable report: a heading, the changes to the device-form
  // configuration by path, then the Store writes it would make; coloured
  // when asked.
  std::string text;
  // {"deviceId":…, …previewFields}
  nlohmann::ordered_json json;
};

// What the JSON form of a preview says of the device, in this order:
// {"currentConfigId":…|null,"wouldChange":…,"changes":[…],"storeWrites":[…]}
// (the changes as configdiff::changesToJson gives them).
nlohmann::ordered_json previewFields(const preview::DevicePreview& preview);

PreviewReport reportOf(const preview::DevicePreview& preview, bool colour);

// Previews reconfigurations against the Store and the Lambda service that an
// invocation names (--store/STORE_URL, --lambda/LAMBDA_URL), each within the
// invocation's time-out. Log lines of warning level and above go to standard
// error. Any number of threads may preview at once.
class Previewer {
 public:
  explicit Previewer(const Invocation& invocation);

  // Fails as ReconfigureDevice would (the device unknown, a peer
  // unreachable, a lambda's answer unreadable, ...).
  Result<preview::DevicePreview> preview(const std::string& deviceId) const;

 private:
  logging::Logger logger_;
  std::unique_ptr<preview::DevicePreviewer> previewer_;
  std::chrono::seconds timeout_;
};

// Whether reports on standard output may be coloured: it is a terminal, and
// neither NO_COLOR nor TERM=dumb says otherwise.
bool colourOnStandardOutput();

// The preview command: prints the report (with --json its JSON, one line) on
// standard output and gives kExitNoChange or kExitWouldChange; or prints
// "Error: <CODE>: <message>" on standard error and gives kExitFailed.
int preview(const Invocation& invocation);

}  // namespace corvane::reconfigcli
