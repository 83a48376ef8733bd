// Arbitrary bytes as a seed file of the development Store. A refused seed
// names the file and gives a reason. An accepted one holds records of known
// kinds, in kind order, each with a non-empty id unique within its kind; and
// written back as a seed file (each record in protobuf's JSON form) and read
// again, it gives the same records.
//
// "scriptFile" reads files: inputs naming one outside a folder of the
// target's own (a name with a "/") are skipped, so that fuzzing reads no
// file of the machine.

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "dev_store/seed.h"
#include "testing/fuzz_check.h"
#include "testing/temp_dir.h"

namespace {

using corvane::devstore::Seed;
using corvane::testing::fuzzFailure;
using Json = nlohmann::json;

// The folder seed files are read from: scripts a "scriptFile" may name.
const corvane::testing::TempDir& seedFolder() {
  static const corvane::testing::TempDir folder;
  static const bool filled = [] {
    folder.write("script.lua", "function handler(event)\n  return event.config\nend\n");
    folder.write("empty.lua", "");
    folder.write("latin1.lua", "-- caf\xe9\n");
    folder.write("lib/inspect.lua", "return {}\n");
    return true;
  }();
  (void)filled;
  return folder;
}

// Whether every "scriptFile" in the document stays within seedFolder().
bool readsOnlyOwnFiles(std::string_view text) {
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return true;  // refused before any file is read
  std::vector<const Json*> pending{&document};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        if (key == "scriptFile" && member.is_string() && member.get<std::string>().find('/') != std::string::npos) {
          return false;
        }
        pending.push_back(&member);
      }
    } else if (value->is_array()) {
      for (const auto& element : *value) pending.push_back(&element);
    }
  }
  return true;
}

std::string writeSeed(const Seed& seed) {
  Json document = Json::object();
  for (const auto& entry : seed.records) {
    std::string record;
    if (const auto status = google::protobuf::util::MessageToJsonString(*entry.record, &record); !status.ok()) {
      fuzzFailure("a record read cannot be written", entry.record->ShortDebugString());
    }
    document[entry.kind].push_back(Json::parse(record));
  }
  return document.dump();
}

void checkRecords(const Seed& seed) {
  const auto& kinds = corvane::devstore::seedKinds();
  std::set<std::pair<std::string, std::string>> ids;
  for (std::size_t i = 0; i < seed.records.size(); ++i) {
    const auto& entry = seed.records[i];
    if (std::find(kinds.begin(), kinds.end(), entry.kind) == kinds.end()) fuzzFailure("unknown kind", entry.kind);
    if (i > 0 && seed.records[i - 1].kind > entry.kind) fuzzFailure("kinds out of order", entry.kind);
    if (entry.id.empty()) fuzzFailure("a record without an id", entry.record->ShortDebugString());
    const auto* idField = entry.record->GetDescriptor()->FindFieldByName("id");
    if (entry.record->GetReflection()->GetString(*entry.record, idField) != entry.id) {
      fuzzFailure("the record's id is not the one listed", entry.id);
    }
    if (!ids.emplace(entry.kind, entry.id).second) fuzzFailure("an id used twice", entry.kind + " " + entry.id);
  }
}

bool sameRecords(const Seed& a, const Seed& b) {
  if (a.records.size() != b.records.size()) return false;
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const auto& x = a.records[i];
    const auto& y = b.records[i];
    if (x.kind != y.kind || x.id != y.id || !differencer.Compare(*x.record, *y.record)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!readsOnlyOwnFiles(text)) return -1;  // not kept in the corpus
  const std::string path = seedFolder().file("seed.json");
  const std::string prefix = "seed file " + path + ": ";

  const auto seed = corvane::devstore::parseSeed(text, path);
  if (!seed.ok()) {
    const std::string message = seed.error().message();
    if (message.rfind(prefix, 0) != 0 || message.size() == prefix.size()) {
      fuzzFailure("a refusal that names no file or no reason", message);
    }
    return 0;
  }
  checkRecords(*seed);

  const std::string written = writeSeed(*seed);
  const auto again = corvane::devstore::parseSeed(written, path);
  if (!again.ok()) fuzzFailure("the records written back are refused", again.error().message() + " in " + written);
  if (!sameRecords(*seed, *again)) fuzzFailure("the records written back read differently", written);
  return 0;
}
