#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dev_store/record_store.h"
#include "errors/error.h"

namespace corvane::devstore {

// A seed file fills the development Store with records. It is one JSON object
// whose members are record kinds, each an array of records in the proto3 JSON
// form of the Store's record message (field names in lowerCamelCase or as in
// the schema; unknown fields are refused):
//
//   {
//     "devices":            [ corvane.store.v1.Device, ... ],
//     "chassis":            [ corvane.store.v1.Chassis, ... ],
//     "hats":               [ corvane.store.v1.Hat, ... ],
//     "subscriptions":      [ corvane.store.v1.Subscription, ... ],
//     "lambdaTriggerTypes": [ corvane.store.v1.LambdaTriggerType, ... ],
//     "lambdas":            [ corvane.store.v1.Lambda, ... ],
//     "serviceInstances":   [ corvane.store.v1.ServiceInstance, ... ],
//     "endpoints":          [ corvane.store.v1.Endpoint, ... ]
//   }
//
// Every member is optional. Every record needs a non-empty "id", unique within
// its kind. A lambda or lambda trigger type may give its "script" as
// "scriptFile" instead: the path of a file, relative to the seed file's
// folder unless absolute, whose bytes become the script.
//
// A device may also say that its agent is silent, `"agentSilent": true`: the
// agent ignores announcements until it is told to resume (see Agents). It is
// the agent's state rather than the record's, so it is not stored with the
// device; it needs an "agentId" (a device without agent has none to silence).
//
// Seeding replaces the records with the same ids and keeps the others, so a
// seed file can be loaded at every start.
struct SeedRecord {
  std::string kind;  // the member it came from ("devices", ...)
  std::string id;
  std::shared_ptr<google::protobuf::Message> record;
};

struct Seed {
  std::vector<SeedRecord> records;  // kinds in name order, records in file order
  std::vector<std::string> silentAgents;  // ids of the devices whose agents start silent, in file order
};

// The kinds a seed file may hold, as their member names in ascending order.
const std::vector<std::string_view>& seedKinds();

// Reads a seed document; `path` names it in errors and anchors scriptFile paths.
// Errors read "seed file <path>: <where>: <reason>", where <where> is the kind,
// the record's index and, once known, its id, e.g. `devices[2] (id "dev-1")`.
Result<Seed> parseSeed(std::string_view json, const std::string& path);
// Reads the seed file at `path`.
Result<Seed> readSeedFile(const std::string& path);

// Stores every record of `seed` in one transaction, replacing records with the same id.
Status applySeed(RecordStore& records, const Seed& seed);

}  // namespace corvane::devstore
