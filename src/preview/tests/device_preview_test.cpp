// Previews against the fake Store and Lambda service on loopback: what the
// engine would generate and write, and that the Store is left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>

#include "preview/device_preview.h"
#include "testing/preview_fleet.h"
#include "testing/log_capture.h"

namespace corvane::preview {
namespace {

using configdiff::Change;
using nlohmann::json;
using namespace corvane::preview::testing;

// Checks what a preview reports and that it leaves the fake Store alone. Each preview() call
// builds a new DevicePreviewer on the fakes' channel and waits for its task, so a test can alter
// the Store between two calls and compare the results. Tests that need a device already on a
// configuration call reconfigureForReal() first, and from then on compare the Store's writes with
// a snapshot or look at the result alone. The parameterised suite at the end reuses this fixture,
// arranging a failure before it calls preview().
class DevicePreviewTest : public ::testing::Test, protected testing::PreviewFleet {
 protected:
  Result<DevicePreview> preview(const std::string& deviceId = "d-1", bool withLambda = true) {
    std::shared_ptr<lambdapb::Lambda::StubInterface> lambda;
    // Otherwise the pointer stays null, which the previewer takes as having no Lambda service.
    if (withLambda) lambda = lambdapb::Lambda::NewStub(peers_.channel());
    const DevicePreviewer previewer(storepb::Store::NewStub(peers_.channel()), lambda,
                                    log_.logger().component("FleetGrpcServer"), log_.logger().component("util"));
    // The task takes the context and the device id by reference; waiting within this expression
    // keeps both, and the previewer, alive until it has finished.
    return syncWait(previewer.preview(CallContext::background(), deviceId));
  }

  // Hides the base method of the same name, so the call has to be qualified to reach it.
  std::string reconfigureForReal() { return PreviewFleet::reconfigureForReal(log_.logger()); }

  corvane::testing::LogCapture log_;
};

TEST_F(DevicePreviewTest, AFirstConfigurationIsShownWithTheWritesItWouldMakeAndTheStoreIsLeftAsItWas) {
  const auto result = preview();
  ASSERT_TRUE(result.ok()) << result.error().message();

  // The id a file gets while the Store does not keep it: its MD5 and its length, here 14 bytes.
  const std::string pendingId = std::string("new:") + kBlinkMd5 + ":14";
  EXPECT_TRUE(result->wouldChange());
  EXPECT_EQ(result->currentConfigId, std::nullopt);
  // Compared with an empty configuration: every lambda, file and record is new.
  EXPECT_EQ(result->before["lambdas"], json::array());
  EXPECT_EQ(result->before["agentId"], "");
  // The vector comparison also fixes the order. The embedded inspect.lua and redis.lua are missing
  // from it because keepFile records nothing for files the Store already has.
  EXPECT_EQ(result->storeWrites,
            (std::vector<StoreWrite>{
                {"StreamUploadedFile",
                 std::string("would upload file \"blink.lambda.lua\" (MD5 ") + kBlinkMd5 + ", 14 bytes)"},
                {"CreateEndpoint", "would create endpoint \"ep-1\" (\"web\")"},
                {"UpdateServiceInstance", "would set dashboard URL of service instance \"si-1\" to \"http://d-1/\""}}));
  EXPECT_EQ(result->after["lambdas"][0]["scriptFileId"], pendingId);
  // The pending file comes last, since findFileInfos puts the Store's own records first.
  EXPECT_EQ(result->after["fileInfos"].back(),
            (json{{"id", pendingId}, {"size", 14}, {"filename", "blink.lambda.lua"}}));
  EXPECT_EQ(result->after["serviceInstances"][0]["dashboardUrl"], "http://d-1/");
  std::vector<std::string> paths;
  for (const Change& change : result->changes) paths.push_back(change.path);
  // Members by name, records in the configuration's order.
  EXPECT_THAT(paths, ::testing::ElementsAre("agentId", "endpoints[ep-1]", "fileInfos[inspect.lua]",
                                            "fileInfos[redis.lua]", "fileInfos[blink.lambda.lua]", "lambdas[l-blink]",
                                            "luaModules[inspect]", "luaModules[redis]", "serviceInstances[si-1]",
                                            "subscriptions[c1l3s8en8s3p9tqkiotg]"));

  // The lambda ran; the Store changed in nothing.
  EXPECT_EQ(lambda_.runs().size(), 1u);
  // Looks at the calls received as well as at the records kept, so a write would show up either
  // way.
  EXPECT_THAT(writesTheStoreSaw(), ::testing::IsEmpty());
  EXPECT_THAT(store_.uploads(), ::testing::IsEmpty());
  EXPECT_EQ(store_.deviceConfigCount(), 0u);
  EXPECT_EQ(store_.endpoint("ep-1"), std::nullopt);
  EXPECT_FALSE(store_.serviceInstance("si-1")->has_dashboard_url());
}

TEST_F(DevicePreviewTest, ADeviceOnTheConfigurationItWouldGetWouldNotChangeUntilARecordItUsesDoes) {
  const std::string configId = reconfigureForReal();
  // The real reconfiguration has written to the Store, so the check at the end compares with this
  // snapshot instead of expecting no writes.
  const auto writesBefore = writesTheStoreSaw();

  const auto same = preview();
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(same->wouldChange());
  EXPECT_EQ(same->currentConfigId, configId);
  EXPECT_THAT(same->changes, ::testing::IsEmpty());
  // The file, endpoint and dashboard URL are in the Store by now, so none of the recording methods
  // finds a difference.
  EXPECT_THAT(same->storeWrites, ::testing::IsEmpty());

  // Only the capture interval differs from the stored configuration: 15000 instead of 60000.
  store_.putSubscription(subscription(15000));
  const auto changed = preview();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(changed->wouldChange());
  // Must hold before the elements are read: an ASSERT ends the test, where an EXPECT would go on
  // to index an empty vector.
  ASSERT_EQ(changed->changes.size(), 1u);
  EXPECT_EQ(changed->changes[0].kind, Change::Kind::Changed);
  EXPECT_EQ(changed->changes[0].path, std::string("subscriptions[") + kSubscriptionId + "].captureIntervalMs");
  EXPECT_EQ(changed->changes[0].before, json(60000));
  EXPECT_EQ(changed->changes[0].after, json(15000));
  EXPECT_EQ(writesTheStoreSaw(), writesBefore);
}

// A recorded write is one line whatever the records hold: quotes and
// backslashes escaped, control characters written as JSON escapes them.
TEST_F(DevicePreviewTest, ARecordedWriteIsOneReadableLine) {
  // Replaces the usual answer with one whose endpoint name holds a quote, a backslash, a line feed
  // and an escape character.
  lambda_.setHandler("l-publish", [](const std::string& eventJson) {
    json config = json::parse(eventJson)["config"];
    config["endpoints"] = json::array({{{"id", "ep-1"}, {"name", "a \"web\"\\site\nover\x1b[31m"}}});
    return fakes::LambdaAnswer{grpc::Status::OK, config.dump()};
  });
  const auto result = preview();
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The script upload comes first and the endpoint second. This handler sets no dashboard URL, so
  // there is no third write.
  ASSERT_EQ(result->storeWrites.size(), 2u);
  EXPECT_EQ(result->storeWrites[1].summary, R"(would create endpoint "ep-1" ("a \"web\"\\site\u000aover\u001b[31m"))");
}

// The Store keeps a configuration whose entries come in another order as
// another one, so the agent would be told although no field changed.
TEST_F(DevicePreviewTest, EntriesInAnotherOrderWouldChangeTheConfigurationWithoutAChangedField) {
  const std::string configId = reconfigureForReal();
  storepb::DeviceConfig reordered = *store_.deviceConfig(configId);
  // The first test shows three different files in this list, so reversing it gives a different
  // sequence with the same entries.
  std::reverse(reordered.mutable_file_infos()->begin(), reordered.mutable_file_infos()->end());
  // The reordered copy is stored under an id of its own and the device is put on it, making it the
  // current configuration of the preview.
  store_.putDevice(device(store_.addDeviceConfig(reordered)));

  const auto result = preview();
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Entries are matched by key and not by position, so wouldChange() can be true only through
  // reorderedOnly here.
  EXPECT_THAT(result->changes, ::testing::IsEmpty());
  EXPECT_TRUE(result->reorderedOnly);
  EXPECT_TRUE(result->wouldChange());
}

// A preview fails where ReconfigureDevice would, with the same status, and
// writes nothing on the way.
struct FailureCase {
  std::string name;
  // A plain function pointer: the lambdas below convert to it only as long as they capture
  // nothing, so a case can act only through the two fakes it is given.
  void (*arrange)(fakes::FakeStore&, fakes::FakeLambda&);
  std::string deviceId;
  bool withLambda;
  grpc::StatusCode code;
  std::string message;
};

// Test names and failure messages show the case by its name.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds a new fixture object for each case, so what one case arranges on its fakes
// does not carry over to the next.
class PreviewFailureTest : public DevicePreviewTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PreviewFailureTest, FailsAsTheReconfigurationWould) {
  const FailureCase& c = GetParam();
  // Has to precede preview(), which runs the whole engine before it returns.
  c.arrange(store_, lambda_);
  const auto result = preview(c.deviceId, c.withLambda);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().toGrpcStatus().error_code(), c.code);
  EXPECT_EQ(result.error().toGrpcStatus().error_message(), c.message);
  EXPECT_THAT(writesTheStoreSaw(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PreviewFailureTest,
    ::testing::Values(
        FailureCase{"UnknownDevice", [](fakes::FakeStore&, fakes::FakeLambda&) {}, "d-404", true,
                    grpc::StatusCode::NOT_FOUND, "device d-404 not found"},
        FailureCase{"StoreUnavailable",
                    [](fakes::FakeStore& store, fakes::FakeLambda&) {
                      // Lambdas are looked up after the subscription and the Lua modules, so this
                      // case fails with the configuration partly built.
                      store.failCalls("FindLambdas", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
                    },
                    "d-1", true, grpc::StatusCode::UNAVAILABLE, "down"},
        FailureCase{"LambdaFailed",
                    [](fakes::FakeStore&, fakes::FakeLambda& lambda) {
                      lambda.setHandler("l-publish", [](const std::string&) {
                        return fakes::LambdaAnswer{grpc::Status(grpc::StatusCode::INTERNAL, "lambda crashed"),
                                                   std::nullopt};
                      });
                    },
                    "d-1", true, grpc::StatusCode::INTERNAL, "lambda crashed"},
        FailureCase{"NoLambdaService", [](fakes::FakeStore&, fakes::FakeLambda&) {}, "d-1", false,
                    grpc::StatusCode::FAILED_PRECONDITION,
                    "device reconfig lambdas exist but no Lambda service is configured (LAMBDA_URL)"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

}  // namespace
}  // namespace corvane::preview
