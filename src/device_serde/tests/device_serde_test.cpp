/*
 * Checks the conversions between store and device form against fixed examples. Two texts describe
 * one configuration, once in each form, and differ where the forms are meant to differ. The tests
 * parse them, convert one way or there and back, and compare whole messages, so a lost, added or
 * altered field fails the comparison. For a round trip the expected message is the source itself,
 * edited by hand to show what the trip drops or sets. The last test looks at single parts of a
 * converted configuration.
 */
#include "device_serde/device_serde.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "testing/sample_device_config.h"

namespace corvane::device_serde {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// A text that does not parse marks the test failed and prints itself, but the test runs on with
// whatever was parsed. The fatal ASSERT macros cannot be used here, since they need a function
// returning void.
template <typename T>
T fromText(const std::string& text) {
  T message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// A store-form configuration with every field set, in text form.
const char* const kStoreText = R"(
  id: "cfg-1" agent_id: "agent-1" chassis_id: "ch-1" chassis_type_id: ""
  subscriptions { id: "sub-1" metric_family_regex: "^node_" capture_interval_ms: 15000 }
  hat_id: "hat-1" hat_type_id: "ht-1"
  file_ids: "f-1" file_ids: "f-2"
  service_instances { service_id: "svc" plan_id: "plan" metadata { key: "b" value: "2" } metadata { key: "a" value: "1" }
                      id: "si-1" dashboard_url: "" }
  service_instances { id: "si-2" }
  bundles { name: "web" package_dependencies: "nginx"
            file_deploys { key: "f-1" value { dest_path: "/a" unix_file_mode: 420 unarchive: true exclude_dirs: "tmp"
                                              size: 7 unarchive_strip_components: 0 } }
            file_deploys { key: "f-2" value { } } }
  bundles { }
  systemd_services { name: "a.service" service_file_id: "f-1" started: true }
  systemd_services { name: "b.service" }
  indicator_led: RILED_Lit
  lambdas { id: "l-1" script_file_id: "f-3" script_content_type: "text/x-lua" trigger_type_id: "tt"
            lua_modules { module: "inspect" script_file_id: "f-4" } lua_modules { module: "redis" script_file_id: "f-5" } }
  tags: "t-1"
  lambda_trigger_types { id: "tt" script_file_id: "f-6" script_content_type: "text/x-lua"
                         lua_modules { module: "redis" script_file_id: "f-5" } }
  device_type_id: "dt"
  apt_key_file_ids: "f-7"
  apt_sources { archive_type: "deb" repository_url: "http://deb" distribution: "" components: "main" }
  apt_sources { archive_type: "deb-src" }
  file_infos { id: "f-1" size: 9 filename: "a.lua" created_at { seconds: 5 nanos: 6 } }
  lua_modules { module: "inspect" script_file_id: "f-4" } lua_modules { module: "redis" script_file_id: "f-5" }
  endpoints { id: "e-1" name: "http" description: "d" owner_service_instance_id: "si-1" supported_protocol_schemes: "http"
              tcp { port: 80 } }
  endpoints { id: "e-2" udp { port: 53 } }
  endpoints { id: "e-3" uds { path: "/run/s" } }
  endpoints { id: "e-4" }
)";

// The same configuration in the device form: no tags, no indicator LED, no
// created_at, and every endpoint with an owner.
const char* const kDeviceText = R"(
  id: "cfg-1" agent_id: "agent-1" chassis_id: "ch-1" chassis_type_id: ""
  subscriptions { id: "sub-1" metric_family_regex: "^node_" capture_interval_ms: 15000 }
  hat_id: "hat-1" hat_type_id: "ht-1"
  file_ids: "f-1" file_ids: "f-2"
  service_instances { id: "si-1" service_id: "svc" plan_id: "plan" metadata { key: "a" value: "1" }
                      metadata { key: "b" value: "2" } dashboard_url: "" }
  service_instances { id: "si-2" }
  bundles { name: "web" package_dependencies: "nginx"
            file_deploys { key: "f-1" value { dest_path: "/a" unix_file_mode: 420 unarchive: true exclude_dirs: "tmp"
                                              size: 7 unarchive_strip_components: 0 } }
            file_deploys { key: "f-2" value { } } }
  bundles { }
  systemd_services { name: "a.service" service_file_id: "f-1" started: true }
  systemd_services { name: "b.service" }
  lambdas { id: "l-1" script_file_id: "f-3" script_content_type: "text/x-lua" trigger_type_id: "tt"
            lua_modules { module: "inspect" script_file_id: "f-4" } lua_modules { module: "redis" script_file_id: "f-5" } }
  lambda_trigger_types { id: "tt" script_file_id: "f-6" script_content_type: "text/x-lua"
                         lua_modules { module: "redis" script_file_id: "f-5" } }
  device_type_id: "dt"
  apt_key_file_ids: "f-7"
  apt_sources { archive_type: "deb" repository_url: "http://deb" distribution: "" components: "main" }
  apt_sources { archive_type: "deb-src" }
  file_infos { id: "f-1" size: 9 filename: "a.lua" }
  lua_modules { module: "inspect" script_file_id: "f-4" } lua_modules { module: "redis" script_file_id: "f-5" }
  endpoints { id: "e-1" name: "http" description: "d" owner_service_instance_id: "si-1" supported_protocol_schemes: "http"
              tcp { port: 80 } }
  endpoints { id: "e-2" owner_service_instance_id: "" udp { port: 53 } }
  endpoints { id: "e-3" owner_service_instance_id: "" uds { path: "/run/s" } }
  endpoints { id: "e-4" owner_service_instance_id: "" }
)";

// The texts differ on purpose in places that must not matter: the store text lists the metadata
// keys as b, a and the device text as a, b, yet map entries are compared by key. List elements, by
// contrast, must keep their order.
TEST(DeviceSerde, StoreToDeviceFormMatchesFieldsByName) {
  const auto store = fromText<StoreForm>(kStoreText);
  // A copy taken before the conversion, so that the last check compares against the state the
  // source had then.
  const StoreForm before = store;
  const DeviceForm device = ConfigFromStorePB(store);
  // Equals counts presence: a chassis_type_id that is set but empty differs from one that is
  // absent, so the conversion has to carry the empty value across as set.
  EXPECT_TRUE(MessageDifferencer::Equals(device, fromText<DeviceForm>(kDeviceText))) << device.DebugString();
  EXPECT_TRUE(MessageDifferencer::Equals(store, before)) << "the source is never changed";
}

TEST(DeviceSerde, StoreFormThereAndBackLosesOnlyTagsLedAndCreationTimes) {
  const auto store = fromText<StoreForm>(kStoreText);
  StoreForm expected = store;
  expected.clear_tags();
  expected.clear_indicator_led();
  // The sample has a single file record, so clearing index 0 covers them all.
  expected.mutable_file_infos(0)->clear_created_at();
  for (auto& endpoint : *expected.mutable_endpoints()) {
    // Not a no-op: the getter gives an empty string when no owner is set, and setting it makes the
    // owner present. So e-2, e-3 and e-4 gain an empty owner, as the conversion gives them, while
    // e-1 keeps si-1.
    endpoint.set_owner_service_instance_id(endpoint.owner_service_instance_id());
  }
  const StoreForm back = ConfigToStorePB(ConfigFromStorePB(store));
  EXPECT_TRUE(MessageDifferencer::Equals(back, expected)) << back.DebugString();
  EXPECT_FALSE(back.has_indicator_led());
}

// Starts from the device form, so the trip passes through the store form, which has no place for
// an endpoint's device_id and service_instance_id; they cannot come back.
TEST(DeviceSerde, DeviceFormThereAndBackAlsoDropsEndpointDeviceFields) {
  const DeviceForm device = testing::fullDeviceConfig();
  DeviceForm expected = device;
  expected.clear_tags();
  for (auto& info : *expected.mutable_file_infos()) info.clear_created_at();
  for (auto& endpoint : *expected.mutable_endpoints()) {
    endpoint.clear_device_id();
    endpoint.clear_service_instance_id();
    // As in the store round trip, an endpoint without an owner is expected back with an empty one.
    endpoint.set_owner_service_instance_id(endpoint.owner_service_instance_id());
  }
  const DeviceForm back = ConfigFromStorePB(ConfigToStorePB(device));
  EXPECT_TRUE(MessageDifferencer::Equals(back, expected)) << back.DebugString();
}

// The parts with rules of their own (bundles, lambdas, endpoints), as the
// whole conversions carry them.
TEST(DeviceSerde, Parts) {
  const auto store = fromText<StoreForm>(kStoreText);
  const auto device = fromText<DeviceForm>(kDeviceText);

  // The plain auto copies the list out of the temporary configuration. A reference here would
  // dangle once the statement ends.
  const auto bundles = ConfigFromStorePB(store).bundles();
  // Fatal, unlike the checks below, because they index into the list and must not run on a shorter
  // one.
  ASSERT_EQ(bundles.size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(bundles[0], device.bundles(0)));
  // The second bundle is empty in the sample; it must still arrive as an element of its own, with
  // no deploys.
  EXPECT_TRUE(bundles[1].file_deploys().empty());
  const auto storeBundles = ConfigToStorePB(device).bundles();
  ASSERT_EQ(storeBundles.size(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(storeBundles[0], store.bundles(0)));
  // Both deploys read as 0 here, but f-1 sets the zero explicitly and f-2 leaves it out; only
  // presence tells them apart, and it must survive the copy.
  EXPECT_TRUE(storeBundles[0].file_deploys().at("f-1").has_unarchive_strip_components());
  EXPECT_FALSE(storeBundles[0].file_deploys().at("f-2").has_unarchive_strip_components());

  const auto lambdas = ConfigToStorePB(device).lambdas();
  ASSERT_EQ(lambdas.size(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(lambdas[0], store.lambdas(0)));
  EXPECT_TRUE(MessageDifferencer::Equals(ConfigFromStorePB(store).lambdas()[0], device.lambdas(0)));

  // Takes e-1, owned by si-1, and adds a different service_instance_id, si-9. The result must
  // still name si-1 as owner, which shows that the owner is not taken from service_instance_id.
  DeviceForm withDeviceFields;
  *withDeviceFields.add_endpoints() = device.endpoints(0);
  withDeviceFields.mutable_endpoints(0)->set_device_id("dev");
  withDeviceFields.mutable_endpoints(0)->set_service_instance_id("si-9");
  const StoreForm::Endpoint storeEndpoint = ConfigToStorePB(withDeviceFields).endpoints(0);
  EXPECT_EQ(storeEndpoint.ShortDebugString(),
            R"(id: "e-1" name: "http" description: "d" owner_service_instance_id: "si-1" )"
            R"(supported_protocol_schemes: "http" tcp { port: 80 })");
  // Endpoint 3 is e-4, which has neither an owner nor a type.
  StoreForm withOwnerless;
  *withOwnerless.add_endpoints() = store.endpoints(3);
  const DeviceForm::Endpoint ownerless = ConfigFromStorePB(withOwnerless).endpoints(0);
  // The case is checked rather than the string, since the getter returns an empty string for an
  // unset owner too.
  EXPECT_EQ(ownerless.owner_case(), DeviceForm::Endpoint::kOwnerServiceInstanceId);
  // Only the owner is filled in; a missing type stays missing.
  EXPECT_EQ(ownerless.type_case(), DeviceForm::Endpoint::TYPE_NOT_SET);
  EXPECT_FALSE(ownerless.has_device_id());
  EXPECT_FALSE(ownerless.has_service_instance_id());
}

}  // namespace
}  // namespace corvane::device_serde
