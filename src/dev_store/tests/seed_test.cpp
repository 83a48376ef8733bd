// Seed files: what they load, that loading again replaces rather than adds,
// and the exact errors the binary ends with on bad ones.
#include <gtest/gtest.h>

#include <filesystem>

#include "dev_store/record_store.h"
#include "dev_store/seed.h"
#include "testing/dev_peer_port.h"
#include "testing/child_process.h"

namespace corvane::devstore {
namespace {

using devpeer::testing::TempDir;

// Joins id and script as "l1=one", in the order the store gives them, so one vector comparison
// covers ids, scripts and order. Passing nullopt asks for lambdas of every trigger type.
std::vector<std::string> lambdaScripts(RecordStore& records) {
  auto lambdas = records.lambdas(std::nullopt);
  EXPECT_TRUE(lambdas.ok());
  std::vector<std::string> result;
  for (const auto& lambda : *lambdas) result.push_back(lambda.id() + "=" + lambda.script());
  return result;
}

TEST(Seed, LoadingAgainReplacesRecordsByIdAndKeepsTheirOrder) {
  TempDir dir;
  auto records = RecordStore::open(dir.file("store.db"));
  ASSERT_TRUE(records.ok());
  // Parses and applies a seed in one step. The path is only handed to the parser; no seed.json is
  // written in this test.
  const auto load = [&](const std::string& json) {
    auto seed = parseSeed(json, dir.file("seed.json"));
    ASSERT_TRUE(seed.ok()) << seed.error().message();
    ASSERT_TRUE(applySeed(**records, *seed).ok());
  };
  const std::string first = R"({"lambdas": [{"id": "l1", "script": "one"}, {"id": "l2", "script": "two"}],
                                "devices": [{"id": "d1", "name": "first"}]})";
  load(first);
  // The same seed a second time: the expected list below still has two entries, so the records
  // were neither added again nor refused as duplicates.
  load(first);
  EXPECT_EQ(lambdaScripts(**records), (std::vector<std::string>{"l1=one", "l2=two"}));

  // l3 comes before l1 here and l2 is absent. The result is l1=uno, l2=two, l3=three: l1 keeps its
  // old place with the new script, l2 stays although this seed does not mention it, and l3 goes to
  // the end.
  load(R"({"lambdas": [{"id": "l3", "script": "three"}, {"id": "l1", "script": "uno"}],
           "devices": [{"id": "d1", "name": "renamed"}]})");
  EXPECT_EQ(lambdaScripts(**records), (std::vector<std::string>{"l1=uno", "l2=two", "l3=three"}));
  storepb::Device device;
  // ok() says the lookup itself worked, while the value says whether a record with that id was
  // there to fill `device`.
  auto found = (*records)->find(kDevice, "d1", device);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(device.name(), "renamed");
}

TEST(Seed, ScriptFileIsReadRelativeToTheSeedFile) {
  TempDir dir;
  // The seed names this file as handlers/edit.lua, which exists only below seeds/, so resolving
  // against the working directory or the temporary folder would not find it.
  dir.write("seeds/handlers/edit.lua", "function handler(event)\n  return event.config\nend\n");
  // Lies outside the seed's folder and is named by its full path, which must be used as it is and
  // not appended to seeds/.
  const std::string absolute = dir.write("elsewhere/trigger.lua", "-- trigger\n");
  const std::string path = dir.write(
      "seeds/seed.json", R"({"lambdas": [{"id": "l1", "scriptFile": "handlers/edit.lua"}],
                             "lambdaTriggerTypes": [{"id": "tt-1", "scriptFile": ")" + absolute + R"("}]})");
  auto seed = readSeedFile(path);
  ASSERT_TRUE(seed.ok()) << seed.error().message();
  ASSERT_EQ(seed->records.size(), 2u);
  // The trigger types come first although the seed file lists the lambdas first, so the records do
  // not follow the order of the file's members.
  EXPECT_EQ(seed->records[0].kind, "lambdaTriggerTypes");
  // The cast is unchecked: the message type must be the one belonging to the record's kind.
  EXPECT_EQ(static_cast<const storepb::LambdaTriggerType&>(*seed->records[0].record).script(), "-- trigger\n");
  EXPECT_EQ(seed->records[1].kind, "lambdas");
  EXPECT_EQ(static_cast<const storepb::Lambda&>(*seed->records[1].record).script(),
            "function handler(event)\n  return event.config\nend\n");
}

TEST(Seed, AgentSilentNamesTheDevicesWhoseAgentsStartSilentAndIsNotStored) {
  // The four devices cover true, false and absent, with d1, d2 and d3 sharing the agent a1.
  const auto seed = parseSeed(R"({"devices": [
      {"id": "d1", "agentId": "a1", "agentSilent": true},
      {"id": "d2", "agentId": "a1", "agentSilent": false},
      {"id": "d3", "agentId": "a1"},
      {"id": "d4", "agentId": "a2", "agentSilent": true}]})",
                              "seed.json");
  ASSERT_TRUE(seed.ok()) << seed.error().message();
  // The list holds device ids, not agent ids. d2 and d3 are left out although they have the same
  // agent as d1, so the flag counts per device.
  EXPECT_EQ(seed->silentAgents, (std::vector<std::string>{"d1", "d4"}));
  ASSERT_EQ(seed->records.size(), 4u);
  // The text form prints the fields that are set, so comparing it whole shows that the flag left
  // nothing in the record besides id and agent_id.
  EXPECT_EQ(static_cast<const storepb::Device&>(*seed->records[0].record).ShortDebugString(),
            R"(id: "d1" agent_id: "a1")");
}

// Runs the real binary once per case, so the exit code, both output streams and the absence of a
// database are checked along with the message.
TEST(Seed, BadSeedFilesEndTheProcessWithTheirError) {
  struct Case {
    std::string name;
    std::string seed;  // contents of seed.json; none: the file is missing
    // Positions in records are zero-based: a third device repeating the id of the first is
    // reported as devices[2] clashing with devices[0]. Columns of parse errors start at 1: in
    // {"devices": [} the stray brace is character 14.
    std::string error;  // after "corvane-dev-store: seed file <path>: "
  };
  // The two nesting cases sit on either side of the limit. With the outer object counted, the
  // first nests 1 + 1000 = 1001 levels and gets as far as the unknown-kind error; the second nests
  // object, array, object and 999 arrays, 1002 levels, and is refused. The limit of 1000 therefore
  // counts levels below the outer object.
  const std::vector<Case> cases = {
      {"not JSON", R"({"devices": [})",
       "not JSON: parse error at line 1, column 14: syntax error while parsing value - unexpected '}'; expected '[', "
       "'{', or a literal"},
      {"number too large", R"({"devices": [{"id": "d1", "name": 1e999}]})",
       "not JSON: number overflow parsing '1e999'"},
      {"nested as deep as allowed", "{\"gadgets\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
       "unknown record kind \"gadgets\" (known kinds: chassis, devices, endpoints, hats, lambdaTriggerTypes, lambdas, "
       "serviceInstances, subscriptions)"},
      {"nested too deep", "{\"devices\": [{\"id\": \"d1\", \"name\": " + std::string(999, '[') +
                              std::string(999, ']') + "}]}",
       "nested deeper than 1000 levels"},
      {"not an object", R"(["devices"])", "expected a JSON object whose members are record kinds"},
      {"unknown kind", R"({"devices": [], "gadgets": []})",
       "unknown record kind \"gadgets\" (known kinds: chassis, devices, endpoints, hats, lambdaTriggerTypes, lambdas, "
       "serviceInstances, subscriptions)"},
      {"kind not an array", R"({"devices": {"id": "d1"}})", "\"devices\" must be an array of records"},
      {"record not an object", R"({"hats": [{"id": "h1"}, 7]})", "hats[1]: a record must be a JSON object"},
      {"unknown field", R"({"devices": [{"id": "d1"}, {"id": "dev-2", "colour": "red"}]})",
       "devices[1] (id \"dev-2\"): colour: Cannot find field."},
      {"wrong type", R"({"subscriptions": [{"id": "s1", "captureIntervalMillis": "often"}]})",
       "subscriptions[0] (id \"s1\"): (capture_interval_millis): invalid value \"often\" for type TYPE_UINT32"},
      {"wrong type in a nested record", R"({"lambdas": [{"id": "l1", "runAt": {"deviceId": 5}}]})",
       "lambdas[0] (id \"l1\"): (run_at.device_id): invalid value 5 for type TYPE_STRING"},
      {"unknown field in a nested record", R"({"lambdas": [{"id": "l1", "runAt": {"alldevices": true}}]})",
       "lambdas[0] (id \"l1\"): (run_at) alldevices: Cannot find field."},
      {"no id", R"({"chassis": [{"name": "rack"}]})", "chassis[0]: the record has no \"id\""},
      {"id used twice", R"({"devices": [{"id": "d1"}, {"id": "d2"}, {"id": "d1"}]})",
       "devices[2] (id \"d1\"): the id is already used by devices[0]"},
      {"missing scriptFile", R"({"lambdas": [{"id": "l1", "scriptFile": "handlers/missing.lua"}]})",
       "lambdas[0] (id \"l1\"): scriptFile \"handlers/missing.lua\" (<dir>/handlers/missing.lua): cannot read: No such "
       "file or directory"},
      {"script and scriptFile", R"({"lambdas": [{"id": "l1", "script": "x", "scriptFile": "a.lua"}]})",
       "lambdas[0] (id \"l1\"): give either \"script\" or \"scriptFile\", not both"},
      {"agentSilent not a boolean", R"({"devices": [{"id": "d1", "agentId": "a1", "agentSilent": "yes"}]})",
       "devices[0] (id \"d1\"): \"agentSilent\" must be true or false"},
      {"agentSilent without agent", R"({"devices": [{"id": "d1", "agentSilent": true}]})",
       "devices[0] (id \"d1\"): \"agentSilent\" needs an \"agentId\" (a device without agent has none to silence)"},
      {"agentSilent of another kind", R"({"hats": [{"id": "h1", "agentSilent": true}]})",
       "hats[0] (id \"h1\"): agentSilent: Cannot find field."},
      {"missing seed file", "", "cannot read: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // dir.file only builds the path, so an empty `seed` leaves the file missing, while dir.write
    // creates it.
    const std::string seedPath = c.seed.empty() ? dir.file("seed.json") : dir.write("seed.json", c.seed);
    const std::string dbPath = dir.file("store.db");
    const auto result =
        corvane::testing::runProcess(DEV_STORE_BINARY, {"--seed", seedPath, "--db", dbPath, "--port", "0"});
    std::string error = c.error;
    // The temporary folder is known only at run time, so a case writes <dir>, five characters,
    // where the message shows a resolved path.
    if (const auto at = error.find("<dir>"); at != std::string::npos) error.replace(at, 5, dir.path().string());
    EXPECT_EQ(result.exitCode, 1);
    // Compared with all of stderr, so one extra log line before the error would fail the case.
    EXPECT_EQ(result.err, "corvane-dev-store: seed file " + seedPath + ": " + error + "\n");
    EXPECT_EQ(result.out, "");
    // Holds only if the seed is read and checked in full before the database is opened, since
    // opening would create the file.
    EXPECT_FALSE(std::filesystem::exists(dbPath)) << "a bad seed file leaves no database behind";
  }
}

}  // namespace
}  // namespace corvane::devstore
