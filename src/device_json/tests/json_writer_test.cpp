/*
 * Pins the exact bytes that writeJson and appendJsonString produce. Whole configurations are
 * written and compared with one literal, so member order, spacing, escapes and the choice of
 * omitted fields are all checked at once. Single strings are then checked for their escapes, and
 * text that is not UTF-8 must fail with an error that names the field.
 */
#include "device_json/json_writer.h"

#include <gtest/gtest.h>

#include "corvane/device/v1/device_config.pb.h"
#include "testing/sample_device_config.h"

namespace corvane::devicejson {
namespace {

using corvane::device::v1::DeviceConfig;

// The literal lists the fields without presence. Members such as chassisId and hatId are missing
// because nothing set them. A new plain field in the schema changes this text at the place where
// it is declared.
TEST(JsonWriter, EmptyConfigurationWritesEveryPlainFieldAndNoOptionalOne) {
  const auto json = writeJson(DeviceConfig());
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(*json,
            R"({"id":"","agentId":"","subscriptions":[],"fileIds":[],"serviceInstances":[],"bundles":[],)"
            R"("systemdServices":[],"lambdas":[],"tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],)"
            R"("aptSources":[],"fileInfos":[],"luaModules":[],"endpoints":[]})");
}

// Map keys sort by byte value, so "Beta" comes before "alpha" (B is 0x42, a is 0x61).
// "chassisTypeId":"" and "unarchiveStripComponents":0 appear because presence decides, not the
// value, whereas the endpoint "typeless" has no oneof member set and so writes none. The mode 420
// is octal 0644.
TEST(JsonWriter, FullConfigurationInDeclarationOrderWithSortedMapsAndEscapes) {
  const auto json = writeJson(testing::fullDeviceConfig());
  ASSERT_TRUE(json.ok()) << json.error().message();
  // The two bytes 0xC3 0xA9 stand in an ordinary literal between raw ones, since a raw string
  // would keep the backslashes as text. They are expected unescaped, as they form a valid UTF-8
  // character.
  EXPECT_EQ(*json,
            R"({"id":"cfg-1","agentId":"agent-1","chassisId":"ch-1","chassisTypeId":"",)"
            R"("subscriptions":[{"id":"c1l3s8en8s3p9tqkiotg","metricFamilyRegex":"^node_(cpu|mem)\u003c\u0026\u003e$",)"
            R"("captureIntervalMs":15000}],"hatId":"hat-1","hatTypeId":"hat-type-1","fileIds":["f-1","f-2"],)"
            R"("serviceInstances":[{"id":"si-1","serviceId":"svc-1","planId":"plan-1",)"
            R"("metadata":{"Beta":"\u2028sep","alpha":"a\"b\\c","zone":"eu\n1"},)"
            R"("dashboardUrl":"https://dash.example/?a=1\u0026b=2"}],)"
            R"("bundles":[{"name":"web","packageDependencies":["nginx"],"fileDeploys":{)"
            R"("f-1":{"destPath":"/etc/a.conf","unixFileMode":0,"unarchive":false,"excludeDirs":[],"size":0},)"
            R"("f-2":{"destPath":"/srv/b.tgz","unixFileMode":420,"unarchive":true,"excludeDirs":["tmp"],"size":42,)"
            R"("unarchiveStripComponents":0}}}],)"
            R"("systemdServices":[{"name":"agent.service","serviceFileId":"f-1","started":true},)"
            R"({"name":"plain.service","started":false}],)"
            R"("lambdas":[{"id":"l-1","scriptFileId":"f-3","scriptContentType":"text/x-lua","triggerTypeId":"tt-1",)"
            R"("luaModules":[{"module":"inspect","scriptFileId":"f-4"}]}],"tags":["tag-a"],)"
            R"("lambdaTriggerTypes":[{"id":"tt-1","scriptFileId":"f-5","scriptContentType":"text/x-lua","luaModules":[]}],)"
            R"("deviceTypeId":"dt-1","aptKeyFileIds":["f-6"],)"
            R"("aptSources":[{"archiveType":"deb","repositoryUrl":"http://deb.debian.org/debian",)"
            R"("distribution":"bookworm","components":["main","contrib"]}],)"
            R"("fileInfos":[{"id":"f-1","size":1000001,"filename":"inspect.lua","createdAt":"2026-12-15T03:55:26.500Z"},)"
            R"({"id":"f-2","size":0,"filename":"caf)"
            "\xc3\xa9"
            R"(.lua"}],"luaModules":[{"module":"redis","scriptFileId":"f-7"}],)"
            R"("endpoints":[{"id":"ep-1","name":"http","description":"Web \u003cUI\u003e","ownerServiceInstanceId":"si-1",)"
            R"("tcp":{"port":8080},"deviceId":"dev-1","serviceInstanceId":"si-1","supportedProtocolSchemes":["http"]},)"
            R"({"id":"ep-2","name":"dns","udp":{"port":53},"supportedProtocolSchemes":[]},)"
            R"({"id":"ep-3","name":"sock","uds":{"path":"/run/app.sock"},"supportedProtocolSchemes":[]},)"
            R"({"id":"ep-4","name":"typeless","supportedProtocolSchemes":[]}]})");
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\b\f\n\r\t\\/", R"("\b\f\n\r\t\\/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xf0\x9f\x98\x80 \xe6\x97\xa5", "\"\xf0\x9f\x98\x80 \xe6\x97\xa5\""},
  };
  for (const auto& [text, json] : cases) {
    // A new string for each case, because appendJsonString adds to what is already there.
    std::string out;
    ASSERT_TRUE(appendJsonString(text, out)) << text;
    EXPECT_EQ(out, json);
  }
}

TEST(JsonWriter, InvalidUtf8FailsTheWrite) {
  // One kind of bad sequence each: a byte that UTF-8 does not use, a lead byte without its
  // continuation, the surrogate U+D800, an overlong form of "/", and U+110000, one past the last
  // code point.
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    DeviceConfig config;
    config.add_endpoints()->set_name(bad);
    const auto json = writeJson(config);
    ASSERT_FALSE(json.ok());
    // The error gives the full schema name of the field, not its JSON name.
    EXPECT_EQ(json.error().message(), "device JSON: field corvane.device.v1.DeviceConfig.Endpoint.name contains invalid UTF-8");
    EXPECT_FALSE(json.error().isPeerStatus());
  }
}

}  // namespace
}  // namespace corvane::devicejson
