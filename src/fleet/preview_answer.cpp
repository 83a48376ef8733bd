#include "fleet/preview_answer.h"

#include <optional>
#include <string>

#include "config_diff/file_refs.h"
#include "config_diff/render.h"
#include "fleet/preview_limits.h"

namespace corvane::fleet {
namespace {

using configdiff::Change;

// `text` within the bound of texts, marking `cut` when it is shortened.
std::string bounded(std::string text, bool& cut) {
  if (text.size() <= kMaxPreviewTextBytes) return text;
  cut = true;
  return configdiff::cutShort(std::move(text), kMaxPreviewTextBytes);
}

// The value's compact JSON, or nothing (and `cut`) when it is past the bound.
// Strings that are not UTF-8 cannot come from the Store or a lambda's parsed
// answer; should one, it is written with U+FFFD rather than fail the call.
std::optional<std::string> boundedJson(const nlohmann::json& value, bool& cut) {
  std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (json.size() <= kMaxPreviewJsonBytes) return json;
  cut = true;
  return std::nullopt;
}

fleetpb::PreviewChange::Kind kindOf(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::Added: return fleetpb::PreviewChange::ADDED;
    case Change::Kind::Removed: return fleetpb::PreviewChange::REMOVED;
    case Change::Kind::Changed: return fleetpb::PreviewChange::CHANGED;
  }
  return fleetpb::PreviewChange::KIND_UNSPECIFIED;
}

fleetpb::PreviewChange changeOf(const Change& change, const configdiff::FileNames& beforeNames,
                                const configdiff::FileNames& afterNames) {
  fleetpb::PreviewChange answer;
  bool cut = false;
  answer.set_kind(kindOf(change.kind));
  answer.set_path(bounded(change.path, cut));
  if (change.before) {
    if (auto json = boundedJson(*change.before, cut)) answer.set_before_json(std::move(*json));
    answer.set_before_text(bounded(configdiff::displayValue(*change.before, change.steps, beforeNames), cut));
  }
  if (change.after) {
    if (auto json = boundedJson(*change.after, cut)) answer.set_after_json(std::move(*json));
    answer.set_after_text(bounded(configdiff::displayValue(*change.after, change.steps, afterNames), cut));
  }
  answer.set_cut(cut);
  return answer;
}

}  // namespace

fleetpb::PreviewDeviceResponse previewAnswer(const preview::DevicePreview& preview) {
  fleetpb::PreviewDeviceResponse answer;
  answer.set_device_id(preview.deviceId);
  if (preview.currentConfigId) answer.set_current_config_id(*preview.currentConfigId);
  answer.set_would_change(preview.wouldChange());
  answer.set_reordered_only(preview.reorderedOnly);

  const configdiff::FileNames beforeNames(preview.before);
  const configdiff::FileNames afterNames(preview.after);
  std::size_t bytes = 0;
  std::size_t leftOut = 0;
  for (const Change& change : preview.changes) {
    if (leftOut == 0 && static_cast<std::size_t>(answer.changes_size()) < kMaxPreviewChanges) {
      fleetpb::PreviewChange entry = changeOf(change, beforeNames, afterNames);
      const std::size_t size = entry.ByteSizeLong();
      if (bytes + size <= kMaxPreviewChangeBytes) {
        bytes += size;
        *answer.add_changes() = std::move(entry);
        continue;
      }
    }
    // Once one is left out, so are all after it: the answer is the first ones.
    ++leftOut;
  }
  answer.set_changes_left_out(static_cast<std::uint32_t>(leftOut));

  bytes = 0;
  leftOut = 0;
  for (const preview::StoreWrite& write : preview.storeWrites) {
    if (leftOut == 0 && static_cast<std::size_t>(answer.store_writes_size()) < kMaxPreviewStoreWrites) {
      fleetpb::PreviewStoreWrite entry;
      bool cut = false;
      entry.set_method(write.method);
      entry.set_summary(bounded(write.summary, cut));
      entry.set_cut(cut);
      const std::size_t size = entry.ByteSizeLong();
      if (bytes + size <= kMaxPreviewStoreWriteBytes) {
        bytes += size;
        *answer.add_store_writes() = std::move(entry);
        continue;
      }
    }
    ++leftOut;
  }
  answer.set_store_writes_left_out(static_cast<std::uint32_t>(leftOut));
  return answer;
}

}  // namespace corvane::fleet
