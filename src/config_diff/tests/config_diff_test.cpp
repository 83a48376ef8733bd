/*
 * Runs diffConfigs on pairs of small JSON configurations and compares the full list of changes,
 * order included, with an expected list. The pairs sit in a table, and one parameterized test body
 * runs every row, using changesToJson so that the expected changes can be written as JSON text
 * too. That form carries just the joined path, so a separate test looks at the single steps of a
 * path. The tests share nothing but constant text, so rows can be added, removed or run alone
 * without touching the others.
 */
#include "config_diff/config_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_diff/render.h"

namespace corvane::configdiff {
namespace {

using nlohmann::json;

// One row of the table. The three JSON texts are parsed in the test body, so a typing mistake in
// one shows up as a parse error when that row runs, not when the file is compiled. Plain pointers
// are enough because they point at string literals, which live as long as the program.
struct DiffCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits without spaces or dashes.
  const char* name;
  // The sides are not interchangeable: a member found just here is expected as "remove", one found
  // just in `after` as "add". In MembersAddedThenRemoved, "zeta" is removed and "hatId" is added.
  const char* before;
  const char* after;
  // The expected changes in the form of changesToJson, in order.
  const char* changes;
};

// A small device-form configuration that the cases below vary.
const char* const kBase = R"({
  "id": "cfg-1", "agentId": "agent-1", "chassisId": "ch-1", "tags": ["a", "b", "c"],
  "fileIds": ["f-1", "f-2"],
  "fileInfos": [{"id": "f-1", "size": 10, "filename": "blink.lua", "createdAt": "2026-01-01T00:00:00Z"},
                {"id": "f-2", "size": 20, "filename": "inspect.lua"}],
  "lambdas": [{"id": "l-1", "scriptFileId": "f-1", "scriptContentType": "text/x-lua", "triggerTypeId": "tt-1",
               "luaModules": [{"module": "inspect", "scriptFileId": "f-2"}]}],
  "serviceInstances": [{"id": "si-1", "serviceId": "svc", "planId": "plan", "metadata": {"version": "1", "zone": "eu"}},
                       {"id": "si-2", "serviceId": "svc", "planId": "plan", "metadata": {}}]
})";

// The rows fix how list elements are paired. Known record lists go by a key: lambdas by id,
// luaModules by module, systemdServices by name, and fileInfos by filename, so a file with a new
// id but the same name is a change of `fileInfos[blink.lua].id`. Pairing falls back to positions
// for the whole list if one element lacks its key, has a key that is not text or repeats one, and
// for lists of unknown records. In KeylessElementsByPosition the second module has no name, so
// even the first, named "a", is reported as `luaModules[0]`.
const DiffCase kDiffCases[] = {
    {"Identical", kBase, kBase, "[]"},
    {"EmptyObjects", "{}", "{}", "[]"},
    {"ScalarMemberChanged", R"({"agentId": "a", "chassisId": "ch-1"})", R"({"agentId": "a", "chassisId": "ch-2"})",
     R"([{"op": "change", "path": "chassisId", "before": "ch-1", "after": "ch-2"}])"},
    {"MembersAddedThenRemoved", R"({"chassisTypeId": "ct", "zeta": 1})", R"({"hatId": "h", "alpha": {"x": [1]}})",
     R"([{"op": "add", "path": "alpha", "after": {"x": [1]}}, {"op": "add", "path": "hatId", "after": "h"},
         {"op": "remove", "path": "chassisTypeId", "before": "ct"}, {"op": "remove", "path": "zeta", "before": 1}])"},
    {"TypeChanged", R"({"a": {"x": 1}, "b": [1], "c": null})", R"({"a": "x", "b": {"0": 1}, "c": 0})",
     R"([{"op": "change", "path": "a", "before": {"x": 1}, "after": "x"},
         {"op": "change", "path": "b", "before": [1], "after": {"0": 1}},
         {"op": "change", "path": "c", "before": null, "after": 0}])"},
    {"LambdaAdded", R"({"lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})",
     R"({"lambdas": [{"id": "l-2", "scriptFileId": "f-2"}, {"id": "l-1", "scriptFileId": "f-1"}]})",
     R"([{"op": "add", "path": "lambdas[l-2]", "after": {"id": "l-2", "scriptFileId": "f-2"}}])"},
    {"LambdaRemoved", R"({"lambdas": [{"id": "l-1", "scriptFileId": "f-1"}, {"id": "l-2", "scriptFileId": "f-2"}]})",
     R"({"lambdas": [{"id": "l-2", "scriptFileId": "f-2"}]})",
     R"([{"op": "remove", "path": "lambdas[l-1]", "before": {"id": "l-1", "scriptFileId": "f-1"}}])"},
    {"LambdaScriptChanged",
     R"({"lambdas": [{"id": "l-1", "scriptFileId": "f-1"}, {"id": "l-2", "scriptFileId": "f-2"}]})",
     R"({"lambdas": [{"id": "l-1", "scriptFileId": "f-1"}, {"id": "l-2", "scriptFileId": "f-3"}]})",
     R"([{"op": "change", "path": "lambdas[l-2].scriptFileId", "before": "f-2", "after": "f-3"}])"},
    {"KeyedArraysReordered", R"({
       "lambdas": [{"id": "l-1", "luaModules": [{"module": "a"}, {"module": "b"}]}, {"id": "l-2"}],
       "fileInfos": [{"id": "f-1", "filename": "a"}, {"id": "f-2", "filename": "b"}],
       "systemdServices": [{"name": "a.service"}, {"name": "b.service"}],
       "bundles": [{"name": "x"}, {"name": "y"}], "endpoints": [{"id": "e-1"}, {"id": "e-2"}],
       "subscriptions": [{"id": "s-1"}, {"id": "s-2"}], "lambdaTriggerTypes": [{"id": "t-1"}, {"id": "t-2"}],
       "aptSources": [{"archiveType": "deb", "repositoryUrl": "u"},
                      {"archiveType": "deb-src", "repositoryUrl": "u"}]})",
     R"({
       "lambdas": [{"id": "l-2"}, {"id": "l-1", "luaModules": [{"module": "b"}, {"module": "a"}]}],
       "fileInfos": [{"id": "f-2", "filename": "b"}, {"id": "f-1", "filename": "a"}],
       "systemdServices": [{"name": "b.service"}, {"name": "a.service"}],
       "bundles": [{"name": "y"}, {"name": "x"}], "endpoints": [{"id": "e-2"}, {"id": "e-1"}],
       "subscriptions": [{"id": "s-2"}, {"id": "s-1"}], "lambdaTriggerTypes": [{"id": "t-2"}, {"id": "t-1"}],
       "aptSources": [{"archiveType": "deb-src", "repositoryUrl": "u"},
                      {"archiveType": "deb", "repositoryUrl": "u"}]})",
     "[]"},
    {"ScalarArraysReordered", R"({"tags": ["a", "b", "a"], "aptKeyFileIds": ["f-1", "f-2"], "n": [1, 2.5, true]})",
     R"({"tags": ["a", "a", "b"], "aptKeyFileIds": ["f-2", "f-1"], "n": [true, 2.5, 1]})", "[]"},
    {"ScalarArraysAsMultisets", R"({"tags": ["a", "a", "b", "x"]})", R"({"tags": ["c", "b", "a", "d", "b"]})",
     R"([{"op": "add", "path": "tags", "after": "c"}, {"op": "add", "path": "tags", "after": "d"},
         {"op": "add", "path": "tags", "after": "b"},
         {"op": "remove", "path": "tags", "before": "a"}, {"op": "remove", "path": "tags", "before": "x"}])"},
    {"ScalarArrayFromNothing", R"({})", R"({"tags": ["a"]})", R"([{"op": "add", "path": "tags", "after": ["a"]}])"},
    {"IdFileIdsCreatedAtIgnored",
     R"({"id": "cfg-1", "fileIds": ["f-1"],
         "fileInfos": [{"id": "f-1", "filename": "a", "createdAt": "2026-01-01T00:00:00Z"}]})",
     R"({"fileIds": ["f-1", "f-9"],
         "fileInfos": [{"id": "f-1", "filename": "a", "createdAt": "2026-02-02T00:00:00Z"}]})",
     "[]"},
    {"CreatedAtLeftOutOfWholeFileInfos",
     R"({"fileInfos": [{"id": "f-1", "filename": "a", "createdAt": "2026-01-01T00:00:00Z"}]})",
     R"({"fileInfos": [{"id": "f-2", "filename": "b", "createdAt": "2026-01-01T00:00:00Z"}]})",
     R"([{"op": "add", "path": "fileInfos[b]", "after": {"id": "f-2", "filename": "b"}},
         {"op": "remove", "path": "fileInfos[a]", "before": {"id": "f-1", "filename": "a"}}])"},
    {"CreatedAtLeftOutOfAWholeFileList", R"({})",
     R"({"fileInfos": [{"id": "f-2", "filename": "b", "createdAt": "2026-01-01T00:00:00Z"}]})",
     R"([{"op": "add", "path": "fileInfos", "after": [{"id": "f-2", "filename": "b"}]}])"},
    {"IdAndCreatedAtKeptElsewhere",
     R"({"serviceInstances": [{"serviceId": "s", "id": "si-1"}, {"serviceId": "s"}],
         "x": {"createdAt": 1, "fileIds": []}})",
     R"({"serviceInstances": [{"serviceId": "s", "id": "si-2"}, {"serviceId": "s"}],
         "x": {"createdAt": 2, "fileIds": [1]}})",
     R"([{"op": "change", "path": "serviceInstances[0].id", "before": "si-1", "after": "si-2"},
         {"op": "change", "path": "x.createdAt", "before": 1, "after": 2},
         {"op": "add", "path": "x.fileIds", "after": 1}])"},
    {"FileReplacedByItsName",
     R"({"fileInfos": [{"id": "f-1", "size": 10, "filename": "blink.lua"}]})",
     R"({"fileInfos": [{"id": "new:0123456789abcdef0123456789abcdef:12", "size": 12, "filename": "blink.lua"}]})",
     R"([{"op": "change", "path": "fileInfos[blink.lua].id", "before": "f-1",
          "after": "new:0123456789abcdef0123456789abcdef:12"},
         {"op": "change", "path": "fileInfos[blink.lua].size", "before": 10, "after": 12}])"},
    {"MapMembers", kBase, R"({
       "id": "cfg-1", "agentId": "agent-1", "chassisId": "ch-1", "tags": ["a", "b", "c"], "fileIds": ["f-1", "f-2"],
       "fileInfos": [{"id": "f-1", "size": 10, "filename": "blink.lua", "createdAt": "2026-01-01T00:00:00Z"},
                     {"id": "f-2", "size": 20, "filename": "inspect.lua"}],
       "lambdas": [{"id": "l-1", "scriptFileId": "f-1", "scriptContentType": "text/x-lua", "triggerTypeId": "tt-1",
                    "luaModules": [{"module": "inspect", "scriptFileId": "f-2"}]}],
       "serviceInstances": [{"id": "si-1", "serviceId": "svc", "planId": "plan", "metadata": {"version": "2"}},
                            {"id": "si-2", "serviceId": "svc", "planId": "plan", "metadata": {"a.b": "c"}}]})",
     R"([{"op": "change", "path": "serviceInstances[si-1].metadata.version", "before": "1", "after": "2"},
         {"op": "remove", "path": "serviceInstances[si-1].metadata.zone", "before": "eu"},
         {"op": "add", "path": "serviceInstances[si-2].metadata.a.b", "after": "c"}])"},
    {"NestedLuaModulesByModule",
     R"({"lambdas": [{"id": "l-1", "luaModules": [{"module": "inspect", "scriptFileId": "f-2"},
                                                  {"module": "redis", "scriptFileId": "f-3"}]}],
         "lambdaTriggerTypes": [{"id": "t-1", "luaModules": [{"module": "json", "scriptFileId": "f-4"}]}],
         "luaModules": [{"module": "redis", "scriptFileId": "f-3"}]})",
     R"({"lambdas": [{"id": "l-1", "luaModules": [{"module": "inspect", "scriptFileId": "f-5"}]}],
         "lambdaTriggerTypes": [{"id": "t-1", "luaModules": [{"module": "json", "scriptFileId": "f-4"},
                                                             {"module": "log", "scriptFileId": "f-6"}]}],
         "luaModules": [{"module": "redis", "scriptFileId": "f-7"}]})",
     R"([{"op": "add", "path": "lambdaTriggerTypes[t-1].luaModules[log]",
          "after": {"module": "log", "scriptFileId": "f-6"}},
         {"op": "change", "path": "lambdas[l-1].luaModules[inspect].scriptFileId", "before": "f-2", "after": "f-5"},
         {"op": "remove", "path": "lambdas[l-1].luaModules[redis]",
          "before": {"module": "redis", "scriptFileId": "f-3"}},
         {"op": "change", "path": "luaModules[redis].scriptFileId", "before": "f-3", "after": "f-7"}])"},
    {"AptSourcesByTypeUrlAndDistribution",
     R"({"aptSources": [{"archiveType": "deb", "repositoryUrl": "http://deb.debian.org/debian",
                         "distribution": "bookworm", "components": ["main"]},
                        {"archiveType": "deb", "repositoryUrl": "http://deb.debian.org/debian", "components": []}]})",
     R"({"aptSources": [{"archiveType": "deb", "repositoryUrl": "http://deb.debian.org/debian", "components": ["x"]},
                        {"archiveType": "deb", "repositoryUrl": "http://deb.debian.org/debian",
                         "distribution": "bookworm", "components": ["contrib", "main"]},
                        {"archiveType": "deb-src", "repositoryUrl": "http://deb.debian.org/debian"}]})",
     R"([{"op": "add", "path": "aptSources[deb http://deb.debian.org/debian].components", "after": "x"},
         {"op": "add", "path": "aptSources[deb http://deb.debian.org/debian bookworm].components", "after": "contrib"},
         {"op": "add", "path": "aptSources[deb-src http://deb.debian.org/debian]",
          "after": {"archiveType": "deb-src", "repositoryUrl": "http://deb.debian.org/debian"}}])"},
    {"EndpointTypeSwitched",
     R"({"endpoints": [{"id": "ep-1", "name": "dns", "tcp": {"port": 53}}]})",
     R"({"endpoints": [{"id": "ep-1", "name": "dns", "udp": {"port": 53}}]})",
     R"([{"op": "add", "path": "endpoints[ep-1].udp", "after": {"port": 53}},
         {"op": "remove", "path": "endpoints[ep-1].tcp", "before": {"port": 53}}])"},
    {"KeylessElementsByPosition",
     R"({"luaModules": [{"module": "a", "scriptFileId": "f-1"}, {"scriptFileId": "f-2"}]})",
     R"({"luaModules": [{"module": "a", "scriptFileId": "f-3"}, {"scriptFileId": "f-2"}, {"module": "c"}]})",
     R"([{"op": "change", "path": "luaModules[0].scriptFileId", "before": "f-1", "after": "f-3"},
         {"op": "add", "path": "luaModules[2]", "after": {"module": "c"}}])"},
    {"NonTextKeyByPosition", R"({"lambdas": [{"id": 1, "x": 1}, {"id": 2}]})", R"({"lambdas": [{"id": 2}]})",
     R"([{"op": "change", "path": "lambdas[0].id", "before": 1, "after": 2},
         {"op": "remove", "path": "lambdas[0].x", "before": 1},
         {"op": "remove", "path": "lambdas[1]", "before": {"id": 2}}])"},
    {"DuplicateKeysByPosition",
     R"({"systemdServices": [{"name": "a.service", "started": true}, {"name": "a.service", "started": false}]})",
     R"({"systemdServices": [{"name": "a.service", "started": false}]})",
     R"([{"op": "change", "path": "systemdServices[0].started", "before": true, "after": false},
         {"op": "remove", "path": "systemdServices[1]", "before": {"name": "a.service", "started": false}}])"},
    {"MixedElementsByPosition", R"({"tags": ["a", {"b": 1}]})", R"({"tags": [{"b": 2}]})",
     R"([{"op": "change", "path": "tags[0]", "before": "a", "after": {"b": 2}},
         {"op": "remove", "path": "tags[1]", "before": {"b": 1}}])"},
    {"UnknownRecordListByPosition", R"({"extra": [{"id": "x", "v": 1}]})", R"({"extra": [{"id": "y", "v": 1}]})",
     R"([{"op": "change", "path": "extra[0].id", "before": "x", "after": "y"}])"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiffCase. Without it, a failure would print the row as raw bytes instead of, say, LambdaAdded.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

// Needs no members of its own: TestWithParam supplies GetParam, and each row gets a fresh fixture
// object.
class DiffConfigs : public ::testing::TestWithParam<DiffCase> {};

// The order of changes is part of what is tested. Members present in `after` come first, sorted by
// name, then the removed ones: "alpha", "hatId", then "chassisTypeId", "zeta". Keyed elements
// follow their order in `after`, again with removed ones last, so CreatedAtLeftOutOfWholeFileInfos
// expects the added `fileInfos[b]` before the removed `fileInfos[a]`.
TEST_P(DiffConfigs, GivesExactlyTheChanges) {
  const DiffCase& c = GetParam();
  // Some members are expected to be left out of the comparison: `id` and `fileIds` at the top
  // level, and `createdAt` in the entries of the top-level `fileInfos`, also when such an entry is
  // reported whole. The same names elsewhere do count: IdAndCreatedAtKeptElsewhere expects
  // `x.createdAt` to change from 1 to 2.
  const std::vector<Change> changes = diffConfigs(json::parse(c.before), json::parse(c.after));
  // JSON arrays compare in order, so an extra, missing or misplaced change fails the row, while
  // the order of members within an object does not matter. Lists of plain values are expected to
  // compare as multisets. In ScalarArraysAsMultisets, a, a, b, x becomes c, b, a, d, b: one a and
  // the first b pair up, which leaves c, d and the second b as added and one a and x as removed.
  // On a failure the actual changes are printed indented, ready to hold against the row.
  EXPECT_EQ(changesToJson(changes), json::parse(c.changes)) << changesToJson(changes).dump(2);
  // A change carries its path twice, as text and as steps. Joining the steps must give the same
  // text, and checking it here covers each path form in the table: members, keys in brackets,
  // positions, and the apt source keys, which join type, URL and distribution with spaces and
  // leave out a missing distribution.
  for (const Change& change : changes) EXPECT_EQ(joinPath(change.steps), change.path);
}

// The lambda replaces GoogleTest's default numbering with the row's name, so a single row can be
// picked by a filter such as `Cases/DiffConfigs.GivesExactlyTheChanges/LambdaAdded`, and its test
// keeps that name when rows are inserted before it.
INSTANTIATE_TEST_SUITE_P(Cases, DiffConfigs, ::testing::ValuesIn(kDiffCases),
                         [](const auto& param) { return std::string(param.param.name); });

using Kind = PathStep::Kind;

// Keys with "." and "]" in them cannot be told apart in the text path; the steps keep them whole.
TEST(DiffConfigsSteps, KeepKeysWhole) {
  // Each side differs in two numbers, both going from 1 to 2: one below a list element whose key
  // holds "." and "]", one below a map member whose name holds ".". This covers both kinds of step
  // that can carry such a key.
  const auto changes = diffConfigs(
      json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.b]c", "size": 1}], "m": {"x.y": {"z": 1}}})"),
      json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.b]c", "size": 2}], "m": {"x.y": {"z": 2}}})"));
  // An assertion that ends the test, because the lines below index the first two changes and would
  // read past the end of a shorter list.
  ASSERT_EQ(changes.size(), 2u);
  // "fileInfos" sorts before "m", so its change comes first. The brackets hold the filename, not
  // the id "f-1", and the "]" within the name is not escaped.
  EXPECT_EQ(changes[0].path, "fileInfos[a.b]c].size");
  // The key of an element is held bare, without the brackets that the text path puts around it;
  // the Element kind is what tells it from a member.
  EXPECT_EQ(changes[0].steps,
            (std::vector<PathStep>{{Kind::Member, "fileInfos"}, {Kind::Element, "a.b]c"}, {Kind::Member, "size"}}));
  // The same text would result from four nested members m, x, y and z. Just the steps below show
  // that there are three, with "x.y" as one name.
  EXPECT_EQ(changes[1].path, "m.x.y.z");
  // The name "x.y" is a Member step and not an Element, since "m" is an object and not a list.
  EXPECT_EQ(changes[1].steps, (std::vector<PathStep>{{Kind::Member, "m"}, {Kind::Member, "x.y"}, {Kind::Member, "z"}}));
}

}  // namespace
}  // namespace corvane::configdiff
