#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "corvane/fleet/v1/fleet_service.grpc.pb.h"
#include "errors/error.h"
#include "reconfig_cli/command_line.h"

namespace corvane::reconfigcli {

namespace fleetpb = corvane::fleet::v1;

// One device's preview as the command reports it.
struct PreviewReport {
  bool wouldChange = false;
  // The readable report: a heading, the changes to the device-form
  // configuration by path, then the Store writes it would make; coloured
  // when asked. Ids, paths, values and writes have their control characters
  // escaped, and values and writes are cut at 120 bytes.
  std::string text;
  // {"deviceId":…, …previewFields}
  nlohmann::ordered_json json;
};

// What the JSON form of a preview says of the device, in this order:
// {"currentConfigId":…|null,"wouldChange":…,"changes":[…],"storeWrites":[…]}
// with the changes as {"after","before","op","path"} (values in full), the
// writes as their summaries; "cut": true on a change the server's answer cut
// (a value too long for it is left out), and "changesLeftOut",
// "storeWritesLeftOut" after them when the answer left some out.
nlohmann::ordered_json previewFields(const fleetpb::PreviewDeviceResponse& preview);

PreviewReport reportOf(const fleetpb::PreviewDeviceResponse& preview, bool colour);

// Previews reconfigurations through the server's Fleet service
// (PreviewDevice), each call within the invocation's time-out, over one
// channel to --server. Any number of threads may preview at once.
class Previewer {
 public:
  explicit Previewer(const Invocation& invocation);

  // Fails as ReconfigureDevice would (the device unknown, a peer
  // unreachable, a lambda's answer unreadable, ...) or as the call to the
  // server does.
  Result<fleetpb::PreviewDeviceResponse> preview(const std::string& deviceId) const;

 private:
  std::unique_ptr<fleetpb::Fleet::Stub> stub_;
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
