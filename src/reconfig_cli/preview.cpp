/*
 * Asks the server what reconfiguring one device would change and shows the answer as text or as
 * one line of JSON. preview() makes the call through Previewer, hands the response to reportOf(),
 * and writes the form the invocation chose. reportOf() builds both forms: the text from heading()
 * and changeLine(), the JSON from previewFields(). The exit status tells apart a failed call, a
 * device that would change and one that would not.
 */
#include "reconfig_cli/preview.h"

#include <grpcpp/client_context.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config_diff/render.h"
#include "reconfig_cli/calls.h"
#include "reconfig_cli/error_line.h"

namespace corvane::reconfigcli {
namespace {

// The ids come from the command line and the Store: their control
// characters are escaped like those of the changes.
std::string heading(const fleetpb::PreviewDeviceResponse& preview) {
  const std::string device = "Device " + configdiff::withoutControls(preview.device_id());
  // The order of the tests matters: the texts further down name the current configuration, so a
  // device without one has to be dealt with first.
  if (!preview.has_current_config_id()) return device + " has no configuration yet; it would get this one:\n";
  const std::string current = configdiff::withoutControls(preview.current_config_id());
  if (!preview.would_change()) return device + ": nothing would change (it stays on configuration " + current + ")\n";
  if (preview.reordered_only()) {
    return device + ": would change from configuration " + current +
           ": the same fields with entries in another order, which the Store keeps as another configuration\n";
  }
  return device + ": would change from configuration " + current + ":\n";
}

std::optional<configdiff::Change::Kind> kindOf(fleetpb::PreviewChange::Kind kind) {
  switch (kind) {
    case fleetpb::PreviewChange::ADDED: return configdiff::Change::Kind::Added;
    case fleetpb::PreviewChange::REMOVED: return configdiff::Change::Kind::Removed;
    case fleetpb::PreviewChange::CHANGED: return configdiff::Change::Kind::Changed;
    // The server may send a kind added after this client was built; returning nothing leaves the
    // choice of how to show it to changeLine().
    default: return std::nullopt;
  }
}

std::string opOf(fleetpb::PreviewChange::Kind kind) {
  switch (kind) {
    case fleetpb::PreviewChange::ADDED: return "add";
    case fleetpb::PreviewChange::REMOVED: return "remove";
    case fleetpb::PreviewChange::CHANGED: return "change";
    // Differs from the text form, which shows such a kind as a change: a program reading the JSON
    // can tell that the kind was not recognised.
    default: return "unknown";
  }
}

// A value's JSON as the server wrote it; should it not read as JSON, the
// text itself.
nlohmann::json valueOf(const std::string& json) {
  // With exceptions turned off, a parse that fails gives a discarded value instead of throwing.
  // The text {"a":1} becomes an object, while the cut text {"a": is returned as a plain string.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded()) return json;
  return value;
}

std::string changeLine(const fleetpb::PreviewChange& change, bool colour) {
  std::optional<std::string> before;
  std::optional<std::string> after;
  // Presence is tested apart from content, so that an empty text is still passed on as a value and
  // not taken for a missing side.
  if (change.has_before_text()) before = change.before_text();
  if (change.has_after_text()) after = change.after_text();
  const auto kind = kindOf(change.kind());
  // A kind this client does not know yet is shown as a change.
  return configdiff::renderLine(kind.value_or(configdiff::Change::Kind::Changed), change.path(), before, after,
                                colour);
}

}  // namespace

PreviewReport reportOf(const fleetpb::PreviewDeviceResponse& preview, bool colour) {
  PreviewReport report;
  report.wouldChange = preview.would_change();
  report.text = heading(preview);
  for (const auto& change : preview.changes()) report.text += changeLine(change, colour);
  if (preview.changes_left_out() > 0) {
    report.text += "… and " + std::to_string(preview.changes_left_out()) +
                   " more changes, past what one answer of the server holds\n";
  }
  // The count left out is tested too, so that the section appears even when the answer lists none
  // of the writes.
  if (preview.store_writes_size() > 0 || preview.store_writes_left_out() > 0) {
    report.text += "Store writes it would make:\n";
    for (const auto& write : preview.store_writes()) report.text += "  " + configdiff::shownText(write.summary()) + "\n";
    if (preview.store_writes_left_out() > 0) {
      report.text += "  … and " + std::to_string(preview.store_writes_left_out()) +
                     " more, past what one answer of the server holds\n";
    }
  }
  // Set before the other fields because ordered JSON keeps the order of insertion, which puts
  // deviceId first in the output. The id goes in as it is, since writing the JSON escapes control
  // characters.
  report.json = {{"deviceId", preview.device_id()}};
  report.json.update(previewFields(preview));
  return report;
}

nlohmann::ordered_json previewFields(const fleetpb::PreviewDeviceResponse& preview) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // A device without a configuration gets an explicit null, so the key is present in every answer.
  // The two counts of what was left out, by contrast, appear only when they are above zero.
  fields["currentConfigId"] =
      preview.has_current_config_id() ? nlohmann::ordered_json(preview.current_config_id()) : nullptr;
  fields["wouldChange"] = preview.would_change();
  // Built as plain JSON, whose objects sort their keys, so an entry reads after, before, cut, op,
  // path whatever the order of the assignments below. The conversion to ordered JSON keeps that
  // order.
  nlohmann::json changes = nlohmann::json::array();
  for (const auto& change : preview.changes()) {
    nlohmann::json entry = nlohmann::json::object();
    entry["op"] = opOf(change.kind());
    entry["path"] = change.path();
    if (change.has_before_json()) entry["before"] = valueOf(change.before_json());
    if (change.has_after_json()) entry["after"] = valueOf(change.after_json());
    if (change.cut()) entry["cut"] = true;
    changes.push_back(std::move(entry));
  }
  fields["changes"] = nlohmann::ordered_json(changes);
  nlohmann::ordered_json writes = nlohmann::ordered_json::array();
  for (const auto& write : preview.store_writes()) writes.push_back(write.summary());
  fields["storeWrites"] = std::move(writes);
  if (preview.changes_left_out() > 0) fields["changesLeftOut"] = preview.changes_left_out();
  if (preview.store_writes_left_out() > 0) fields["storeWritesLeftOut"] = preview.store_writes_left_out();
  return fields;
}

Previewer::Previewer(const Invocation& invocation)
    : stub_(fleetpb::Fleet::NewStub(serverChannel(invocation.server))),
      timeout_(invocation.timeout) {}

Result<fleetpb::PreviewDeviceResponse> Previewer::preview(const std::string& deviceId) const {
  // A gRPC client context serves a single call, so each preview makes its own. The deadline is a
  // point in time, and is therefore worked out anew here from the timeout.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout_);
  fleetpb::PreviewDeviceRequest request;
  request.set_device_id(deviceId);
  fleetpb::PreviewDeviceResponse answer;
  const grpc::Status status = stub_->PreviewDevice(&context, request, &answer);
  if (!status.ok()) return Error::fromPeer(status);
  return answer;
}

bool colourOnStandardOutput() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  // NO_COLOR counts only when it is not empty. An unset TERM still allows colour; only the value
  // "dumb" rules it out.
  if (const char* noColour = std::getenv("NO_COLOR"); noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

int preview(const Invocation& invocation) {
  const Previewer previewer(invocation);
  const auto result = previewer.preview(invocation.deviceId);
  if (!result.ok()) {
    // Escaped as the changes are, as JSON escapes them.
    printError(statusText(result.error().toGrpcStatus()), configdiff::withoutControls);
    return kExitFailed;
  }
  // Colour is asked for only in the text form, and only when standard output is a terminal that
  // takes it.
  const PreviewReport report = reportOf(*result, !invocation.json && colourOnStandardOutput());
  // The replace handler puts a replacement character where a string is not valid UTF-8; the
  // default handler would throw and lose the whole report. The indent of -1 keeps the JSON on one
  // line.
  const std::string out =
      invocation.json ? report.json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
                      : report.text;
  // Written by length, so that a zero byte in the text would not cut the output short.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return report.wouldChange ? kExitWouldChange : kExitNoChange;
}

}  // namespace corvane::reconfigcli
