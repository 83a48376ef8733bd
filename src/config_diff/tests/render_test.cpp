/*
 * Compares the output of renderText and changesToJson, character for character, with what is
 * expected for a pair of configurations. Each pair is parsed from JSON, or written to JSON from
 * device messages, and goes through diffConfigs first. The table covers the uncoloured text: file
 * names in place of ids, the order of lines, shortening and escaping. The tests after it cover
 * colour, the JSON list of changes, and one pair built from whole device configurations.
 */
#include "config_diff/render.h"

#include <gtest/gtest.h>

#include <string>

#include "config_diff/config_diff.h"
#include "config_diff/pending_file.h"
#include "device_json/json_writer.h"
#include "testing/sample_device_config.h"

namespace corvane::configdiff {
namespace {

using nlohmann::json;

// One row of the table. The two configurations are JSON text that the test parses, so they must be
// valid JSON. In the expected text each line ends with a line break, and the whole is empty when
// nothing changed.
struct RenderCase {
  const char* name;
  std::string before;
  std::string after;
  std::string text;  // renderText without colour
};

// The configurations are passed again beside their changes because file names are looked up in
// fileInfos, each side in its own. In ScriptSwitchedBetweenFilesOfEachSide, f-1 is listed only
// before and f-2 only after, yet both lines show names.
std::string renderPlain(const json& before, const json& after) {
  return renderText(diffConfigs(before, after), before, after, false);
}

// A std::string, so that the table can join it to literals with +. It must stay above kPending and
// kRenderCases: globals of one source file are initialised in the order they are written, and both
// are built from it.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kPending = "new:" + kMd5 + ":12";

// Within one object or list, removals come after everything else: in ValuesAsCompactJson the
// removed hatId follows z. Entries of fileInfos are matched by filename and lambdas by id, so a
// new file id under the same name is a change of .id, not a removal and an addition. The id at the
// top level gives no line, as NoChanges shows. Expected text containing )" needs the R"j( form,
// since a plain R"( literal would end there; its line break is a separate literal because raw
// strings do not read \n as one.
const RenderCase kRenderCases[] = {
    {"NoChanges", R"({"id": "c", "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})",
     R"({"lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})", ""},
    {"LambdaAddedWithFileNames",
     R"({"fileInfos": [{"id": "f-1", "filename": "blink.lua", "size": 10}],
         "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})",
     R"({"fileInfos": [{"id": "f-1", "filename": "blink.lua", "size": 10},
                       {"id": "f-2", "filename": "led.lua", "size": 5}],
         "lambdas": [{"id": "l-1", "scriptFileId": "f-1"},
                     {"id": "l-2", "scriptFileId": "f-2",
                      "luaModules": [{"module": "inspect", "scriptFileId": "f-1"}]}]})",
     "+ fileInfos[led.lua]: led.lua (f-2)\n"
     R"j(+ lambdas[l-2]: {"id":"l-2","luaModules":[{"module":"inspect","scriptFileId":"blink.lua (f-1)"}],)j"
     R"j("scriptFileId":"led.lua (f-2)"})j"
     "\n"},
    {"LambdaRemovedWithNamesOfBefore",
     R"({"fileInfos": [{"id": "f-9", "filename": "old.lua"}], "lambdas": [{"id": "l-9", "scriptFileId": "f-9"}]})",
     R"({"fileInfos": [], "lambdas": []})",
     "- fileInfos[old.lua]: old.lua (f-9)\n"
     R"j(- lambdas[l-9]: {"id":"l-9","scriptFileId":"old.lua (f-9)"})j"
     "\n"},
    {"ScriptSwitchedBetweenFilesOfEachSide",
     R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}], "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})",
     R"({"fileInfos": [{"id": "f-2", "filename": "b.lua"}], "lambdas": [{"id": "l-1", "scriptFileId": "f-2"}]})",
     "+ fileInfos[b.lua]: b.lua (f-2)\n"
     "- fileInfos[a.lua]: a.lua (f-1)\n"
     "~ lambdas[l-1].scriptFileId: a.lua (f-1) → b.lua (f-2)\n"},
    {"ScriptEditedIntoPendingFile",
     R"({"fileInfos": [{"id": "f-1", "filename": "blink.lua", "size": 10}],
         "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}]})",
     R"({"fileInfos": [{"id": ")" + kPending + R"(", "filename": "blink.lua", "size": 12}],
         "lambdas": [{"id": "l-1", "scriptFileId": ")" + kPending + R"("}]})",
     "~ fileInfos[blink.lua].id: blink.lua (f-1) → blink.lua (new, MD5 " + kMd5 + ", 12 bytes)\n"
     "~ fileInfos[blink.lua].size: 10 → 12\n"
     "~ lambdas[l-1].scriptFileId: blink.lua (f-1) → blink.lua (new, MD5 " + kMd5 + ", 12 bytes)\n"},
    {"PendingFileAdded", R"({"fileInfos": []})",
     R"({"fileInfos": [{"id": ")" + kPending + R"(", "filename": "new.lua", "size": 12}],
         "systemdServices": [{"name": "n.service", "serviceFileId": ")" + kPending + R"("}]})",
     "+ fileInfos[new.lua]: new.lua (new, MD5 " + kMd5 + ", 12 bytes)\n"
     R"j(+ systemdServices: [{"name":"n.service","serviceFileId":"new.lua (new, MD5 )j" + kMd5 + R"j(, 12 bytes)"}])j"
     "\n"},
    {"UnknownIdsAlone",
     R"({"luaModules": [{"module": "redis", "scriptFileId": "f-7"}],
         "systemdServices": [{"name": "agent.service", "serviceFileId": "f-1"}]})",
     R"({"luaModules": [{"module": "redis", "scriptFileId": ")" + kPending + R"("}],
         "systemdServices": [{"name": "agent.service", "serviceFileId": "f-2"}]})",
     "~ luaModules[redis].scriptFileId: f-7 → " + kPending + "\n"
     "~ systemdServices[agent.service].serviceFileId: f-1 → f-2\n"},
    {"AptKeysByName",
     R"({"aptKeyFileIds": ["f-6", "f-7"],
         "fileInfos": [{"id": "f-6", "filename": "a.gpg"}, {"id": "f-7", "filename": "b.gpg"},
                       {"id": "f-8", "filename": "c.gpg"}]})",
     R"({"aptKeyFileIds": ["f-8", "f-6"],
         "fileInfos": [{"id": "f-6", "filename": "a.gpg"}, {"id": "f-7", "filename": "b.gpg"},
                       {"id": "f-8", "filename": "c.gpg"}]})",
     "+ aptKeyFileIds: c.gpg (f-8)\n"
     "- aptKeyFileIds: b.gpg (f-7)\n"},
    {"AptKeyListAddedWhole", R"({"fileInfos": [{"id": "f-6", "filename": "a.gpg"}]})",
     R"({"aptKeyFileIds": ["f-6", "f-0"], "fileInfos": [{"id": "f-6", "filename": "a.gpg"}]})",
     R"j(+ aptKeyFileIds: ["a.gpg (f-6)","f-0"])j"
     "\n"},
    {"OtherIdsAsThemselves",
     R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}], "lambdas": [{"id": "f-1", "triggerTypeId": "f-1"}]})",
     R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}], "lambdas": [{"id": "f-1", "triggerTypeId": "f-2"}]})",
     R"(~ lambdas[f-1].triggerTypeId: "f-1" → "f-2")"
     "\n"},
    {"ValuesAsCompactJson",
     R"({"chassisId": "ch-1", "hatId": "h\"é", "n": 15000, "b": false, "o": {"x": [1, 2]}, "z": null})",
     R"({"chassisId": "ch-2", "n": 60000, "b": true, "o": {"x": [1, 3], "y": {"k": "v"}}, "z": 0.5})",
     "~ b: false → true\n"
     R"(~ chassisId: "ch-1" → "ch-2")"
     "\n"
     "~ n: 15000 → 60000\n"
     "+ o.x: 3\n"
     "- o.x: 2\n"
     R"(+ o.y: {"k":"v"})"
     "\n"
     "~ z: null → 0.5\n"
     R"(- hatId: "h\"é")"
     "\n"},
    {"LongValueShortened", R"({"m": {}})", R"({"m": {"k": ")" + std::string(200, 'x') + R"("}})",
     "+ m.k: \"" + std::string(116, 'x') + "…\n"},
    {"ValueAtTheLimitKept", R"({"m": {}})", R"({"m": {"k": ")" + std::string(118, 'x') + R"("}})",
     "+ m.k: \"" + std::string(118, 'x') + "\"\n"},
    // "\"a" and then two-byte characters: byte 117 falls inside one, which is left out whole.
    {"LongValueCutBetweenCharacters", R"({"m": {}})",
     [] {
       // The value is 201 bytes in UTF-8, the "a" and 100 characters of two bytes each, so with
       // its quotes it is well over the limit of 120 that ValueAtTheLimitKept reaches with 118
       // letters and two quotes.
       std::string value;
       for (int i = 0; i < 100; ++i) value += "é";
       return R"({"m": {"k": "a)" + value + R"("}})";
     }(),
     [] {
       std::string kept = "\"a";
       // The ellipsis takes 3 bytes, which leaves 117 of the 120 for the value. The quote and the
       // "a" take 2 and 57 characters take 114, 116 in all; a 58th would make 118.
       for (int i = 0; i < 57; ++i) kept += "é";
       return "+ m.k: " + kept + "…\n";
     }()},
    // Names and ids shown bare would otherwise put a line break or a terminal
    // escape into the text: a file name, an unknown file id, a map key, and DEL
    // and C1 characters, which compact JSON leaves as they are.
    {"ControlCharactersEscaped",
     R"({"fileInfos": [{"id": "f-1", "filename": "a\nb.lua"}], "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}],
         "m": {}})",
     R"({"fileInfos": [{"id": "f-1", "filename": "a\nb.lua"}],
         "lambdas": [{"id": "l-1", "scriptFileId": "f-2\u001b[2J"}], "m": {"x\ny\u009b": "\u007f"}})",
     R"(~ lambdas[l-1].scriptFileId: a\u000ab.lua (f-1) → f-2\u001b[2J)"
     "\n"
     R"(+ m.x\u000ay\u009b: "\u007f")"
     "\n"},
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of RenderCase.
// Without it, a failing case would be described by the raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// The table's cases run in the suite Cases/RenderText, apart from the plain tests below that use
// the name RenderText. GoogleTest does not allow one suite to mix fixture classes.
class RenderText : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderText, GivesExactlyTheLines) {
  const RenderCase& c = GetParam();
  // Comparing the whole text also checks the order of the lines and that there are no extra ones.
  EXPECT_EQ(renderPlain(json::parse(c.before), json::parse(c.after)), c.text);
}

// Each row's name becomes part of its test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, RenderText, ::testing::ValuesIn(kRenderCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(RenderText, ColoursEachLineByKind) {
  // The pair yields one change of each kind: l-1 gets another script, l-2 goes, and the tag "y"
  // comes. f-0 is not in fileInfos, so it is shown bare.
  const json before = json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}], "lambdas": [{"id": "l-1",
      "scriptFileId": "f-1"}, {"id": "l-2"}], "tags": ["x"]})");
  const json after = json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}], "lambdas": [{"id": "l-1",
      "scriptFileId": "f-0"}], "tags": ["x", "y"]})");
  // Yellow (33) marks a change, red (31) a removal and green (32) an addition. The reset stands
  // before the line break, so no colour runs on into the next line.
  EXPECT_EQ(renderText(diffConfigs(before, after), before, after, true),
            "\x1b[33m~ lambdas[l-1].scriptFileId: a.lua (f-1) → f-0\x1b[0m\n"
            "\x1b[31m- lambdas[l-2]: {\"id\":\"l-2\"}\x1b[0m\n"
            "\x1b[32m+ tags: \"y\"\x1b[0m\n");
  // Without changes there is no output at all, not even an escape sequence.
  EXPECT_EQ(renderText(diffConfigs(before, before), before, before, true), "");
}

TEST(ChangesToJson, KeepsValuesWholeAndIdsAsTheyAre) {
  const std::string longText(200, 'x');
  const json before = json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}],
      "lambdas": [{"id": "l-1", "scriptFileId": "f-1"}], "m": {"k": "v"}})");
  const json after = json::parse(R"({"fileInfos": [{"id": "f-1", "filename": "a.lua"}],
      "lambdas": [{"id": "l-1", "scriptFileId": ")" + kPending + R"("}], "m": {"k": ")" + longText + R"("}})");
  // Unlike renderText, changesToJson is given no configurations, so it has no file names to put
  // in, and the text of 200 characters stays whole. The keys come out in alphabetical order
  // because nlohmann::json sorts the keys of an object.
  EXPECT_EQ(changesToJson(diffConfigs(before, after)).dump(),
            R"([{"after":")" + kPending + R"(","before":"f-1","op":"change","path":"lambdas[l-1].scriptFileId"},)"
            R"({"after":")" + longText + R"(","before":"v","op":"change","path":"m.k"}])");
  // An empty list of changes must still be an array; a json value that was never filled would
  // print as null.
  EXPECT_EQ(changesToJson({}).dump(), "[]");
}

// A stored configuration against the one that would be generated now: the
// generated one has no id yet, one lambda's script was edited into a file the
// Store does not keep yet, a service instance moved region, an endpoint moved
// port, and a tag was added.
TEST(RenderText, RealisticConfigurationPair) {
  // Both configurations come from the same arguments and must start out equal, so that only the
  // edits below show up as differences.
  corvane::device::v1::DeviceConfig stored = corvane::testing::realisticDeviceConfig(2, 1, 3, 1);
  stored.set_id("cfg-c6hq1gvnq2n3k1rtqf90");
  corvane::device::v1::DeviceConfig generated = corvane::testing::realisticDeviceConfig(2, 1, 3, 1);
  const std::string edited = pendingFileId("d41d8cd98f00b204e9800998ecf8427e", 2048);
  generated.mutable_lambdas(1)->set_script_file_id(edited);
  // The edited script's id is replaced wherever it is used: in the lambda, here and in its file
  // info. The expected text has no line for this list, only for the other two.
  generated.set_file_ids(1, edited);
  generated.mutable_file_infos(1)->set_id(edited);
  generated.mutable_file_infos(1)->set_size(2048);
  (*generated.mutable_service_instances(0)->mutable_metadata())["region"] = "eu-west";
  generated.mutable_endpoints(0)->mutable_tcp()->set_port(8080);
  generated.add_tags("beta");

  // Going through the device JSON gives the names that the paths use, such as scriptFileId for
  // script_file_id.
  const json before = json::parse(*devicejson::writeJson(stored));
  const json after = json::parse(*devicejson::writeJson(generated));
  EXPECT_EQ(renderPlain(before, after),
            "~ endpoints[ep-c6hq1gvnq2n3k1rt100].tcp.port: 8000 → 8080\n"
            "~ fileInfos[script-1.lambda.lua].id: script-1.lambda.lua (file-c6hq1gvnq2n3k1rt1001) → "
            "script-1.lambda.lua (new, MD5 d41d8cd98f00b204e9800998ecf8427e, 2048 bytes)\n"
            "~ fileInfos[script-1.lambda.lua].size: 1037 → 2048\n"
            "~ lambdas[lambda-c6hq1gvnq2n3k1rt101].scriptFileId: script-1.lambda.lua (file-c6hq1gvnq2n3k1rt1001) → "
            "script-1.lambda.lua (new, MD5 d41d8cd98f00b204e9800998ecf8427e, 2048 bytes)\n"
            "~ serviceInstances[si-c6hq1gvnq2n3k1rt100].metadata.region: \"eu-central\" → \"eu-west\"\n"
            "+ tags: \"beta\"\n");
  EXPECT_EQ(renderPlain(before, before), "");
}

}  // namespace
}  // namespace corvane::configdiff
