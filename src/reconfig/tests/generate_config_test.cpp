/*
 * Pins down what a generated device configuration contains: which lambdas apply to a device, and
 * which chassis, hat, file and trigger type data end up in it. Apart from the table test of
 * shouldDeployToDevice, the tests seed a fake Store with records written as protobuf text, run a
 * whole reconfiguration, and read the result from the CreateOrFindDeviceConfig request the Store
 * received. The Store's recorded requests also show which lookups were made, and how often.
 */
#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>

#include "corvane/store/v1/chassis.pb.h"
#include "corvane/store/v1/device_config_ops.pb.h"
#include "reconfig/tests/engine_fixture.h"

namespace corvane::reconfig::testing {
namespace {

using google::protobuf::TextFormat;

template <typename T>
T fromText(const std::string& text) {
  T message;
  // EXPECT is used because ASSERT needs a function returning void; after a parse error the test is
  // marked failed but goes on with whatever the message holds.
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Each row is a lambda's text and whether it applies to dev-1, which has tags a and b. All the
// listed tags must be on the device: a and b match, a and c do not, and an empty list matches
// every device once devices_with_tag_ids is true. Tags without that flag select nothing, and
// dev-10 guards against matching ids by prefix.
TEST(ShouldDeployToDevice, ByRunAt) {
  const auto device = fromText<storepb::Device>(R"(id: "dev-1" tag_ids: "a" tag_ids: "b")");
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"run_at { }", false},
      {"run_at { all_devices: true }", true},
      {"run_at { all_devices: false }", false},
      {"run_at { device_id: \"dev-1\" }", true},
      {"run_at { device_id: \"dev-10\" }", false},
      {"run_at { device_id: \"\" }", false},
      {"run_at { devices_with_tag_ids: true }", true},
      {"run_at { devices_with_tag_ids: true tag_ids: \"a\" tag_ids: \"b\" }", true},
      {"run_at { devices_with_tag_ids: true tag_ids: \"a\" tag_ids: \"c\" }", false},
      {"run_at { devices_with_tag_ids: false tag_ids: \"a\" }", false},
      {"run_at { control_plane: true }", false},
      {"run_at { tag_ids: \"a\" }", false},
  };
  for (const auto& [text, applies] : cases) {
    EXPECT_EQ(shouldDeployToDevice(fromText<storepb::Lambda>(text), device), applies) << text;
  }
}

class GenerateConfigTest : public EngineTest {
 protected:
  // Call this once per test, after seeding the other records: it expects exactly one stored
  // configuration in the Store's whole request record. The empty fallback avoids calling back() on
  // an empty list when the reconfiguration failed earlier.
  storepb::DeviceConfig generate(const storepb::Device& device) {
    store_.putDevice(device);
    const Answer answer = reconfigure(device.id());
    EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
    const auto created = store_.requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig");
    EXPECT_EQ(created.size(), 1u);
    return created.empty() ? storepb::DeviceConfig() : created.back().device_config();
  }
};

TEST_F(GenerateConfigTest, DeviceWithoutChassisOrHatAsksForNeither) {
  const auto config = generate(fromText<storepb::Device>(R"(id: "dev-1")"));
  const auto methods = store_.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "FindChassis"), 0);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "FindHat"), 0);
  // The has_ checks tell an absent field from one set to an empty string, which the plain getters
  // would not.
  EXPECT_FALSE(config.has_chassis_id());
  EXPECT_FALSE(config.has_chassis_type_id());
  EXPECT_FALSE(config.has_hat_id());
  EXPECT_FALSE(config.has_hat_type_id());
  EXPECT_FALSE(config.has_device_type_id());
  EXPECT_EQ(config.agent_id(), "");
}

TEST_F(GenerateConfigTest, ChassisTypeAbsentOrEmptyLeavesItAbsent) {
  for (const std::string chassis : {R"(id: "ch-1")", R"(id: "ch-1" chassis_type_id: "")"}) {
    // A new Store for each chassis text keeps the requests apart, so at(0) below is this round's.
    // The locals stand in for the fixture's own Store and engine, and start() is not called.
    fakes::FakeStore store;
    store.putSubscription(defaultSubscription());
    store.putChassis(fromText<storepb::Chassis>(chassis));
    store.putDevice(fromText<storepb::Device>(R"(id: "dev-1" chassis_id: "ch-1" hat_id: "")"));
    store.putHat(fromText<storepb::Hat>(R"(id: "")"));
    fakes::LoopbackServer server({&store});
    corvane::testing::LogCapture capture;
    // Both the Lambda client and Redis are null: no reconfiguration lambda is seeded, and a
    // missing Redis only costs a warning when announcing.
    ReconfigGrpcServer engine(CallContext::background(), nullptr, nullptr, storepb::Store::NewStub(server.channel()),
                              capture.logger());
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    ASSERT_TRUE(syncWait(engine.reconfigureDevice(CallContext::background(), request)).ok());
    const auto config =
        store.requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig").at(0).device_config();
    EXPECT_EQ(config.chassis_id(), "ch-1");
    EXPECT_FALSE(config.has_chassis_type_id()) << chassis;
    EXPECT_TRUE(config.has_hat_id()) << "a present, empty hat id is looked up and kept";
    EXPECT_EQ(store.requests<storepb::FindHatRequest>("FindHat").at(0).id(), "");
  }
}

// The two lambdas name "", file-1 twice and file-2 twice. The empty id is dropped, the second
// file-1 is dropped, and file-2 is already there as a library, leaving file-2, file-3, file-1,
// file-4.
TEST_F(GenerateConfigTest, FileIdsEndUniqueWithoutEmptyTexts) {
  // This has to run before generate(): ids are handed out in order, so the libraries and the
  // script take the numbers after it.
  const auto extra = store_.addFile("extra.bin", "x");  // file-1
  store_.addLambda(fromText<storepb::Lambda>(R"(
      id: "l-1" name: "one" run_at { all_devices: true } file_info_ids: "" file_info_ids: "file-1"
      file_info_ids: "file-1" file_info_ids: "file-2")"));
  store_.addLambda(fromText<storepb::Lambda>(R"(
      id: "l-2" name: "two" script: "plain" run_at { all_devices: true } file_info_ids: "file-2")"));
  const auto config = generate(fromText<storepb::Device>(R"(id: "dev-1")"));
  // file-2 and file-3 are the libraries, file-4 the script of "two".
  EXPECT_EQ(std::vector<std::string>(config.file_ids().begin(), config.file_ids().end()),
            (std::vector<std::string>{"file-2", "file-3", "file-1", "file-4"}));
  ASSERT_EQ(config.lambdas_size(), 2);
  EXPECT_EQ(config.lambdas(0).ShortDebugString(), R"(id: "l-1")") << "no script: no upload, no modules";
  EXPECT_EQ(config.lambdas(1).ShortDebugString(), R"(id: "l-2" script_file_id: "file-4")");
  // Index 2 is the place of file-1 in file_ids, so this also checks that file_infos follows the
  // same order.
  EXPECT_EQ(config.file_infos(2).ShortDebugString(), extra.ShortDebugString());
}

// Four lambdas name tt-2, tt-1, tt-2 and an empty id, which makes two lookups: the repeat and the
// empty id cause none. Both types are fetched, since runs_at_devices is only known from the
// record, but only tt-1 is kept.
TEST_F(GenerateConfigTest, TriggerTypesAreLookedUpOnceAndKeptOnlyWhenTheyRunAtDevices) {
  store_.putLambdaTriggerType(fromText<storepb::LambdaTriggerType>(R"(id: "tt-1" name: "one" runs_at_devices: true
                                                                      script: "")"));
  store_.putLambdaTriggerType(fromText<storepb::LambdaTriggerType>(R"(id: "tt-2" runs_at_devices: false)"));
  for (const char* lambda : {R"(id: "a" trigger_type_id: "tt-2" run_at { all_devices: true })",
                             R"(id: "b" trigger_type_id: "tt-1" run_at { all_devices: true })",
                             R"(id: "c" trigger_type_id: "tt-2" run_at { all_devices: true })",
                             R"(id: "d" trigger_type_id: "" run_at { all_devices: true })"}) {
    store_.addLambda(fromText<storepb::Lambda>(lambda));
  }
  const auto config = generate(fromText<storepb::Device>(R"(id: "dev-1")"));
  const auto lookups = store_.requests<storepb::FindLambdaTriggerTypeRequest>("FindLambdaTriggerType");
  ASSERT_EQ(lookups.size(), 2u);
  // tt-1 is expected first although the first lambda added names tt-2, so the lookups do not
  // follow the order of the lambdas.
  EXPECT_EQ(lookups[0].id(), "tt-1");
  EXPECT_EQ(lookups[1].id(), "tt-2");
  ASSERT_EQ(config.lambda_trigger_types_size(), 1);
  // Comparing the whole text also shows that the trigger type's name is not carried into the
  // configuration.
  EXPECT_EQ(config.lambda_trigger_types(0).ShortDebugString(), R"(id: "tt-1")") << "an empty script is not uploaded";
}

}  // namespace
}  // namespace corvane::reconfig::testing
