/*
 * Turns a JSON seed document into typed protobuf records and writes them to the Store in one
 * transaction. parseSeed does all the checking and stops at the first error without touching the
 * Store; applySeed then only stores what was parsed. The table in kinds() drives both halves:
 * which members are accepted, which message each record becomes and where it is kept. "scriptFile"
 * and "agentSilent" exist only in seed files, so they are taken out of the JSON before protobuf's
 * reader, which refuses unknown fields, sees a record.
 */
#include "dev_store/seed.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "device_json/json_writer.h"

namespace corvane::devstore {
namespace {

using nlohmann::json;

struct KindInfo {
  std::string_view storeKind;  // the records table's kind, or empty for kinds with tables of their own
  // Gives an empty message of the kind's own type, so that parseSeed can fill any kind without
  // naming its type.
  std::function<std::shared_ptr<google::protobuf::Message>()> make;
  bool scriptFile = false;  // may give "script" as "scriptFile"
};

// Returns the base pointer, so that each instantiation has the signature KindInfo::make needs.
template <typename Record>
std::shared_ptr<google::protobuf::Message> make() {
  return std::make_shared<Record>();
}

// The map is ordered, which gives seedKinds() and the list of known kinds in errors their
// ascending order. A kind with an empty storeKind also needs a branch of its own in applySeed, as
// "lambdas" and "serviceInstances" have.
const std::map<std::string_view, KindInfo>& kinds() {
  static const std::map<std::string_view, KindInfo> table = {
      {"chassis", {kChassis, make<storepb::Chassis>}},
      {"devices", {kDevice, make<storepb::Device>}},
      {"endpoints", {kEndpoint, make<storepb::Endpoint>}},
      {"hats", {kHat, make<storepb::Hat>}},
      {"lambdaTriggerTypes", {kLambdaTriggerType, make<storepb::LambdaTriggerType>, true}},
      {"lambdas", {{}, make<storepb::Lambda>, true}},
      {"serviceInstances", {{}, make<storepb::ServiceInstance>}},
      {"subscriptions", {kSubscription, make<storepb::Subscription>}},
  };
  return table;
}

// Errors leave the path out; the callers put it in front.
Result<std::string> readFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Error::local(std::string("cannot read: ") + std::strerror(errno));
  std::string contents;
  char buffer[65536];
  // A file of 150000 bytes comes in reads of 65536, 65536 and 18928. The 0 that ends the loop
  // means either the end or a failure, which ferror tells apart.
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  // Taken before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(file);
  if (failed) return Error::local(std::string("cannot read: ") + std::strerror(error));
  return contents;
}

// Far deeper than any record: protobuf's reader refuses messages nested more
// than 100 levels.
constexpr int kMaxSeedDepth = 1000;

// The text as a JSON string, quotes and escapes included. dump() throws on text that is not UTF-8,
// so pass only text that came out of a parsed document.
std::string quoted(const std::string& text) { return json(text).dump(); }

// Replaces "scriptFile" by "script" holding the file's bytes.
Status inlineScriptFile(json& element, const std::filesystem::path& seedFolder) {
  const auto it = element.find("scriptFile");
  if (it == element.end()) return {};
  if (!it->is_string()) return Error::local("\"scriptFile\" must be a text");
  if (element.contains("script")) return Error::local("give either \"script\" or \"scriptFile\", not both");
  const std::string given = it->get<std::string>();
  std::filesystem::path path(given);
  if (path.is_relative()) path = seedFolder / path;
  auto script = readFile(path.string());
  if (!script) {
    return Error::local("scriptFile " + quoted(given) + " (" + path.string() + "): " + script.error().message());
  }
  // A proto3 string holds UTF-8 text only.
  std::string scratch;
  // Only the verdict counts; the scratch output is dropped. Without this check element.dump() in
  // parseSeed would throw on such bytes, outside its try block.
  if (!devicejson::appendJsonString(*script, scratch)) {
    return Error::local("scriptFile " + quoted(given) + " (" + path.string() + "): not UTF-8 text");
  }
  element.erase(it);
  element["script"] = std::move(*script);
  return {};
}

// Takes "agentSilent" off a device: whether its agent starts silent.
Result<bool> takeAgentSilent(json& element) {
  const auto it = element.find("agentSilent");
  if (it == element.end()) return false;
  if (!it->is_boolean()) return Error::local("\"agentSilent\" must be true or false");
  // Copied out first, since erasing the member invalidates the iterator. The member goes even when
  // it is false, because Device has no such field.
  const bool silent = it->get<bool>();
  element.erase(it);
  return silent;
}

}  // namespace

const std::vector<std::string_view>& seedKinds() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> result;
    for (const auto& [name, info] : kinds()) result.push_back(name);
    return result;
  }();
  return names;
}

Result<Seed> parseSeed(std::string_view text, const std::string& path) {
  const std::string prefix = "seed file " + path + ": ";
  json document;
  // In {"devices": [{}]} the document is level 0, the array 1 and the record 2, so depth ends at
  // 2.
  int depth = 0;  // of the deepest array or object, the document itself 0
  try {
    document = json::parse(text, [&depth](int level, json::parse_event_t event, json&) {
      if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
        depth = std::max(depth, level);
      }
      // Keeps the value just parsed; false would drop it from the document.
      return true;
    });
  } catch (const json::exception& error) {
    // A syntax error, or a number too large for a double (out_of_range).
    std::string reason = error.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." without its bracketed tag.
    if (const auto end = reason.find("] "); reason.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
      reason.erase(0, end + 2);
    }
    return Error::local(prefix + "not JSON: " + reason);
  }
  // Records are handed to protobuf's reader as JSON text again, which the
  // writer makes recursively: a deep enough document would overflow the stack.
  if (depth > kMaxSeedDepth) {
    return Error::local(prefix + "nested deeper than " + std::to_string(kMaxSeedDepth) + " levels");
  }
  if (!document.is_object()) return Error::local(prefix + "expected a JSON object whose members are record kinds");

  // For "conf/seed.json" this is "conf", so a scriptFile "a.txt" is read from "conf/a.txt". For a
  // bare "seed.json" it is empty and the path stays relative to the working directory.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  Seed seed;
  for (auto& [kind, elements] : document.items()) {
    const auto info = kinds().find(kind);
    if (info == kinds().end()) {
      std::string known;
      for (const auto name : seedKinds()) known += (known.empty() ? "" : ", ") + std::string(name);
      return Error::local(prefix + "unknown record kind " + quoted(kind) + " (known kinds: " + known + ")");
    }
    if (!elements.is_array()) return Error::local(prefix + quoted(kind) + " must be an array of records");
    // The index at which each id was first used. It starts afresh for every kind, so a device and
    // a hat may share an id.
    std::map<std::string, std::size_t> seen;
    for (std::size_t index = 0; index < elements.size(); ++index) {
      json& element = elements[index];
      std::string where = kind + "[" + std::to_string(index) + "]";
      if (!element.is_object()) return Error::local(prefix + where + ": a record must be a JSON object");
      if (const auto id = element.find("id"); id != element.end() && id->is_string()) {
        where += " (id " + quoted(id->get<std::string>()) + ")";
      }
      if (info->second.scriptFile) {
        if (auto status = inlineScriptFile(element, folder); !status) {
          return Error::local(prefix + where + ": " + status.error().message());
        }
      }
      bool agentSilent = false;
      if (kind == "devices") {
        auto silent = takeAgentSilent(element);
        if (!silent) return Error::local(prefix + where + ": " + silent.error().message());
        agentSilent = *silent;
      }
      auto record = info->second.make();
      const auto status = google::protobuf::util::JsonStringToMessage(element.dump(), record.get());
      if (!status.ok()) return Error::local(prefix + where + ": " + std::string(status.message()));
      // Every message type in kinds() must have a singular string field "id": the reflection call
      // below relies on it without a check.
      const auto* idField = record->GetDescriptor()->FindFieldByName("id");
      const std::string id = record->GetReflection()->GetString(*record, idField);
      if (id.empty()) return Error::local(prefix + where + ": the record has no \"id\"");
      // emplace leaves an existing entry alone, so on a duplicate `first` still holds the earlier
      // index: devices[2] repeating the id of devices[0] is reported as already used by
      // devices[0].
      if (const auto [first, inserted] = seen.emplace(id, index); !inserted) {
        return Error::local(prefix + where + ": the id is already used by " + kind + "[" +
                            std::to_string(first->second) + "]");
      }
      // Checked on the finished message, so that "agentId" and "agent_id" both count. The cast
      // holds because agentSilent is only ever set for "devices", whose records are made as
      // Device.
      if (agentSilent) {
        if (static_cast<const storepb::Device&>(*record).agent_id().empty()) {
          return Error::local(prefix + where + ": \"agentSilent\" needs an \"agentId\" (a device without agent has none "
                              "to silence)");
        }
        seed.silentAgents.push_back(id);
      }
      seed.records.push_back({kind, id, std::move(record)});
    }
  }
  return seed;
}

Result<Seed> readSeedFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Error::local("seed file " + path + ": " + text.error().message());
  return parseSeed(*text, path);
}

// A failed write returns its status from the work, which makes the transaction drop the writes
// before it. The casts and kinds().at() rely on each entry's kind matching its message type, as
// parseSeed ensures; seed.silentAgents is left to the caller.
Status applySeed(RecordStore& records, const Seed& seed) {
  return records.transaction([&]() -> Status {
    for (const auto& entry : seed.records) {
      Status status;
      if (entry.kind == "lambdas") {
        status = records.putLambda(static_cast<const storepb::Lambda&>(*entry.record));
      } else if (entry.kind == "serviceInstances") {
        status = records.putServiceInstance(static_cast<const storepb::ServiceInstance&>(*entry.record));
      } else {
        status = records.put(kinds().at(entry.kind).storeKind, *entry.record, entry.id);
      }
      if (!status) return status;
    }
    return {};
  });
}

}  // namespace corvane::devstore
