/*
 * Checks how device JSON becomes a DeviceConfig and which documents are refused. Most tests pass a
 * literal document to readJson and compare either the whole message, with the expected side built
 * from text format by fromText, or the exact error text. The others take a round trip through
 * writeJson, hold readJsonValue on a parsed value against readJson on the same text, or look
 * fields up with memberField. The tests share no state, and a failed ASSERT ends its test, so the
 * cases after it in a loop do not run.
 */
#include "device_json/json_reader.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/device/v1/device_config.pb.h"
#include "device_json/json_writer.h"
#include "testing/sample_device_config.h"

namespace corvane::devicejson {
namespace {

using corvane::device::v1::DeviceConfig;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Builds the expected side of a case. A mistake in the text format literal is reported through
// EXPECT, so the caller still gets a config back and its own comparison may fail as well.
DeviceConfig fromText(const std::string& text) {
  DeviceConfig config;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

// The accepted forms: a null member counts as absent while an empty string sets an optional field,
// unknown members are skipped at any depth shown, and a null oneof member leaves room for another,
// so "tcp":null followed by "udp" gives udp.
TEST(JsonReader, AcceptedDocuments) {
  struct Case {
    std::string json;
    std::string expected;  // text format
  };
  // A uint32 may come as a number, as digits in a string or with an exponent, as long as its value
  // is whole: "15", 1e3 and 4294967295 (the largest uint32) all pass. In the time stamp row,
  // 04:55:26.5 at +01:00 is 03:55:26.5 UTC, hence 1797306926 seconds and 500000000 nanos.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"agent_id":"a","chassisId":null,"hatId":"","unknownMember":{"deep":[1,{"x":null}],"y":"z"}})",
       R"(agent_id: "a" hat_id: "")"},
      {R"({"endpoints":[{"id":"e","tcp":null,"udp":{"port":53}}]})", R"(endpoints { id: "e" udp { port: 53 } })"},
      {R"({"endpoints":[{"owner_service_instance_id":"","uds":{"path":"/s"},"device_id":"d"}]})",
       R"(endpoints { owner_service_instance_id: "" uds { path: "/s" } device_id: "d" })"},
      {R"({"subscriptions":[{"captureIntervalMs":"15"},{"capture_interval_ms":1e3},{"captureIntervalMs":4294967295}]})",
       R"(subscriptions { capture_interval_ms: 15 } subscriptions { capture_interval_ms: 1000 }
          subscriptions { capture_interval_ms: 4294967295 })"},
      {R"({"bundles":[{"fileDeploys":{"b":{"unarchiveStripComponents":0},"a":{"destPath":"/a"}}}]})",
       R"(bundles { file_deploys { key: "a" value { dest_path: "/a" } }
                   file_deploys { key: "b" value { unarchive_strip_components: 0 } } })"},
      {R"({"serviceInstances":[{"metadata":{"k":"v"},"dashboardUrl":null}]})",
       R"(service_instances { metadata { key: "k" value: "v" } })"},
      {R"({"fileInfos":[{"createdAt":"2026-12-15T04:55:26.5+01:00"},{"created_at":"0001-01-01T00:00:00Z"}]})",
       R"(file_infos { created_at { seconds: 1797306926 nanos: 500000000 } }
          file_infos { created_at { seconds: -62135596800 } })"},
      {R"({"fileIds":[],"tags":null,"luaModules":[{"module":"inspect"}]})", R"(lua_modules { module: "inspect" })"},
  };
  for (const auto& c : cases) {
    DeviceConfig config;
    const Status status = readJson(c.json, config);
    ASSERT_TRUE(status.ok()) << c.json << ": " << status.error().message();
    // Equals tells an optional field that is unset from one set to its default, so hat_id: "" and
    // unarchive_strip_components: 0 in the expected texts must stay there.
    EXPECT_TRUE(MessageDifferencer::Equals(config, fromText(c.expected)))
        << c.json << "\n got: " << config.ShortDebugString();
  }
}

// Messages are compared whole, so their wording is part of what is tested. A duplicate is reported
// under its second spelling, and a null first member still counts, as with hatId and hat_id. Null
// is fine for a member but not inside a list or as a map value. A bad scalar is quoted as JSON,
// while a container is named just by its kind, "object" or "array". The number 4294967296 is one
// past the uint32 range.
TEST(JsonReader, RefusedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"agentId":"a","agent_id":"b"})", R"(device JSON: duplicate field "agent_id")"},
      {R"({"agentId":"a","agentId":"a"})", R"(device JSON: duplicate field "agentId")"},
      {R"({"hatId":null,"hat_id":"x"})", R"(device JSON: duplicate field "hat_id")"},
      {R"({"endpoints":[{"tcp":{"port":1},"udp":{"port":2}}]})",
       "device JSON: oneof corvane.device.v1.DeviceConfig.Endpoint.type is already set"},
      {R"({"bundles":[{"fileDeploys":{"a":{},"a":{}}}]})", R"(device JSON: duplicate map key "a")"},
      {R"({"fileIds":"f-1"})", R"(device JSON: invalid value for string field fileIds: "f-1")"},
      {R"({"fileIds":[null]})", "device JSON: invalid value for string field fileIds: null"},
      {R"({"id":5})", "device JSON: invalid value for string field id: 5"},
      {R"({"subscriptions":[{"captureIntervalMs":-1}]})", "device JSON: invalid value for uint32 field captureIntervalMs: -1"},
      {R"({"subscriptions":[{"captureIntervalMs":1.5}]})", "device JSON: invalid value for uint32 field captureIntervalMs: 1.5"},
      {R"({"subscriptions":[{"captureIntervalMs":4294967296}]})",
       "device JSON: invalid value for uint32 field captureIntervalMs: 4294967296"},
      {R"({"systemdServices":[{"started":"true"}]})", R"(device JSON: invalid value for bool field started: "true")"},
      {R"({"subscriptions":{}})", "device JSON: invalid value for message field subscriptions: object"},
      {R"({"serviceInstances":[{"metadata":{"k":null}}]})", "device JSON: invalid value for string field value: null"},
      {R"({"fileInfos":[{"createdAt":"2026-02-30T00:00:00Z"}]})",
       R"(device JSON: invalid value for message field createdAt: "2026-02-30T00:00:00Z")"},
      {R"({"endpoints":[{"tcp":[]}]})", "device JSON: invalid value for message field tcp: array"},
  };
  for (const auto& [json, error] : cases) {
    DeviceConfig config;
    const Status status = readJson(json, config);
    // Must be an ASSERT: the lines below read the error, which a successful status does not have.
    ASSERT_FALSE(status.ok()) << json;
    EXPECT_EQ(status.error().message(), error) << json;
    EXPECT_FALSE(status.error().isPeerStatus());
  }
}

// Only the failure is checked here, not its wording. The "\xff" stands in a raw string, so the
// document holds a backslash, an x and two letters, which is an invalid JSON escape and not a 0xFF
// byte. "{} {}" fails for the content after the first value.
TEST(JsonReader, SyntaxErrorsAndNonObjects) {
  for (const std::string json : {R"({"id":"x")", "[]", R"("x")", "null", "{} {}", "", R"({"id":"\xff"})",
                                 R"({"id":"a",})"}) {
    DeviceConfig config;
    const Status status = readJson(json, config);
    EXPECT_FALSE(status.ok()) << json;
  }
}

// The outer object is a level too, so kMaxNestingDepth - 1 arrays inside it reach the limit
// exactly and one more array passes it. The arrays sit under an unknown member, which shows that
// skipped values count towards the depth.
TEST(JsonReader, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](int levels) {
    return R"({"unknown":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  DeviceConfig config;
  EXPECT_TRUE(readJson(nested(kMaxNestingDepth - 1), config).ok());
  const Status tooDeep = readJson(nested(kMaxNestingDepth), config);
  ASSERT_FALSE(tooDeep.ok());
  // The limit is spelled out in this text, so a new kMaxNestingDepth needs a new number here.
  EXPECT_EQ(tooDeep.error().message(), "device JSON: exceeded maximum nesting depth 10000");
}

// Starting from a filled config shows that fields the document does not mention are cleared, not
// merged with the old ones.
TEST(JsonReader, TheDocumentReplacesTheMessageWhole) {
  DeviceConfig config = testing::fullDeviceConfig();
  ASSERT_TRUE(readJson(R"({"endpoints":[{"id":"only"}]})", config).ok());
  EXPECT_EQ(config.ShortDebugString(), R"(endpoints { id: "only" })");
}

// The default-constructed config covers fields written with default values: "id":"" or "tags":[]
// must read back as equal to a field that was never touched.
TEST(JsonReader, WhatTheWriterWritesReadsBackEqual) {
  for (const DeviceConfig& original : {testing::fullDeviceConfig(), testing::realisticDeviceConfig(), DeviceConfig()}) {
    const auto json = writeJson(original);
    ASSERT_TRUE(json.ok());
    DeviceConfig copy;
    const Status status = readJson(*json, copy);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(MessageDifferencer::Equals(original, copy)) << *json;
  }
}

// Runs each document through both entry points and demands the same outcome: equal messages on
// success, the same error text on failure. Each document must be valid JSON, because
// nlohmann::json::parse throws on a syntax error; "[]" and "x" are valid and are refused for not
// being objects.
TEST(JsonReader, AParsedValueReadsAsItsText) {
  // Documents without repeated keys, which a parsed object cannot hold.
  auto nested = [](int levels) {
    return R"({"unknown":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // A parsed nlohmann object holds its members sorted by key. "agentId" sorts before "agent_id"
  // and "tcp" before "udp", the same order as in the text, so both readers can meet the same
  // offending member second.
  const std::string documents[] = {
      R"({})",
      R"({"agent_id":"a","chassisId":null,"unknownMember":{"deep":[1,{"x":null}],"y":"z"}})",
      R"({"subscriptions":[{"captureIntervalMs":"15"},{"capture_interval_ms":1e3},{"captureIntervalMs":4294967295}]})",
      R"({"bundles":[{"fileDeploys":{"b":{"unarchiveStripComponents":0},"a":{"destPath":"/a"}}}]})",
      R"({"fileInfos":[{"createdAt":"2026-12-15T04:55:26.5+01:00"}]})",
      R"({"agentId":"a","agent_id":"b"})",
      R"({"endpoints":[{"tcp":{"port":1},"udp":{"port":2}}]})",
      R"({"subscriptions":[{"captureIntervalMs":1.5}]})",
      R"({"serviceInstances":[{"metadata":{"k":null}}]})",
      R"({"endpoints":[{"tcp":[]}]})",
      "[]",
      R"("x")",
      nested(kMaxNestingDepth - 1),
      nested(kMaxNestingDepth),
  };
  for (const auto& json : documents) {
    // The deeply nested documents are some 20000 characters long, so the trace shows just the
    // start.
    SCOPED_TRACE(json.substr(0, 100));
    DeviceConfig fromText;
    // Starts filled while fromText starts empty, so the two can match only if readJsonValue also
    // clears what was there before.
    DeviceConfig fromValue = testing::fullDeviceConfig();
    const Status textStatus = readJson(json, fromText);
    const Status valueStatus = readJsonValue(nlohmann::json::parse(json), fromValue);
    ASSERT_EQ(valueStatus.ok(), textStatus.ok());
    if (textStatus.ok()) {
      EXPECT_TRUE(MessageDifferencer::Equals(fromValue, fromText)) << fromValue.ShortDebugString();
    } else {
      EXPECT_EQ(valueStatus.error().message(), textStatus.error().message());
    }
  }
}

// Both spellings lead to the same descriptor object, so comparing pointers is enough. The match is
// case-sensitive, and an unknown name gives nullptr.
TEST(JsonReader, MembersAreMatchedByJsonNameOrSchemaName) {
  const auto* descriptor = DeviceConfig::descriptor();
  ASSERT_NE(memberField(descriptor, "agentId"), nullptr);
  EXPECT_EQ(memberField(descriptor, "agentId")->name(), "agent_id");
  EXPECT_EQ(memberField(descriptor, "agent_id"), memberField(descriptor, "agentId"));
  EXPECT_EQ(memberField(descriptor, "AgentId"), nullptr);
  EXPECT_EQ(memberField(descriptor, "colour"), nullptr);
}

}  // namespace
}  // namespace corvane::devicejson
