#include "reconfig_cli/preview.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config_diff/render.h"
#include "corvane/lambda/v1/lambda_service.grpc.pb.h"
#include "store_client/checked_store_stub.h"
#include "urls/url.h"

namespace corvane::reconfigcli {
namespace {

namespace storepb = corvane::store::v1;
namespace lambdapb = corvane::lambda::v1;

// A channel to the host part of a URL the command line already checked.
std::shared_ptr<grpc::Channel> channelTo(const std::string& url) {
  return grpc::CreateChannel(urls::parse(url).url->host, grpc::InsecureChannelCredentials());
}

// The ids come from the command line and the Store: their control
// characters are escaped like those of the changes.
std::string heading(const preview::DevicePreview& preview) {
  const std::string device = "Device " + configdiff::withoutControls(preview.deviceId);
  if (!preview.currentConfigId) return device + " has no configuration yet; it would get this one:\n";
  const std::string current = configdiff::withoutControls(*preview.currentConfigId);
  if (!preview.wouldChange()) return device + ": nothing would change (it stays on configuration " + current + ")\n";
  if (preview.reorderedOnly) {
    return device + ": would change from configuration " + current +
           ": the same fields with entries in another order, which the Store keeps as another configuration\n";
  }
  return device + ": would change from configuration " + current + ":\n";
}

}  // namespace

PreviewReport reportOf(const preview::DevicePreview& preview, bool colour) {
  PreviewReport report;
  report.wouldChange = preview.wouldChange();
  report.text = heading(preview) + configdiff::renderText(preview.changes, preview.before, preview.after, colour);
  if (!preview.storeWrites.empty()) {
    report.text += "Store writes it would make:\n";
    for (const auto& write : preview.storeWrites) report.text += "  " + write + "\n";
  }
  report.json = {{"deviceId", preview.deviceId}};
  report.json.update(previewFields(preview));
  return report;
}

nlohmann::ordered_json previewFields(const preview::DevicePreview& preview) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["currentConfigId"] = preview.currentConfigId ? nlohmann::ordered_json(*preview.currentConfigId) : nullptr;
  fields["wouldChange"] = preview.wouldChange();
  fields["changes"] = nlohmann::ordered_json(configdiff::changesToJson(preview.changes));
  fields["storeWrites"] = preview.storeWrites;
  return fields;
}

Previewer::Previewer(const Invocation& invocation) : timeout_(invocation.timeout) {
  logger_.setLevel(logging::Level::Warning);
  std::shared_ptr<storepb::Store::StubInterface> store =
      std::make_shared<storeclient::CheckedStoreStub>(channelTo(invocation.storeUrl));
  std::shared_ptr<lambdapb::Lambda::StubInterface> lambda;
  if (!invocation.lambdaUrl.empty()) lambda = lambdapb::Lambda::NewStub(channelTo(invocation.lambdaUrl));
  previewer_ = std::make_unique<preview::DevicePreviewer>(std::move(store), std::move(lambda), logger_);
}

Result<preview::DevicePreview> Previewer::preview(const std::string& deviceId) const {
  return previewer_->preview(CallContext::withDeadline(CallContext::Clock::now() + timeout_), deviceId);
}

bool colourOnStandardOutput() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  if (const char* noColour = std::getenv("NO_COLOR"); noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

int preview(const Invocation& invocation) {
  const Previewer previewer(invocation);
  const auto result = previewer.preview(invocation.deviceId);
  if (!result.ok()) {
    const std::string line = "Error: " + statusText(result.error().toGrpcStatus()) + "\n";
    std::fputs(line.c_str(), stderr);
    return kExitFailed;
  }
  const PreviewReport report = reportOf(*result, !invocation.json && colourOnStandardOutput());
  const std::string out =
      invocation.json ? report.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                      : report.text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report.wouldChange ? kExitWouldChange : kExitNoChange;
}

}  // namespace corvane::reconfigcli
