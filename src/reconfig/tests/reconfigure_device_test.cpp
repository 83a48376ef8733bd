/*
 * Drives the ReconfigureDevice call, plus Noop and Shutdown, against in-process fakes of the Store
 * and Redis, and checks what the engine answers, stores, announces, counts and logs. The tests
 * seed Store records, make the call through the fixture or through an engine built in the test,
 * then read back what the fakes recorded. seedRichDevice() supplies the records for the full
 * generation and for its unchanged repeat. The two table tests build a new store and engine for
 * each case, so that counters, ids and injected failures do not carry over to the next one.
 */
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>

#include <thread>

#include "corvane/store/v1/chassis.pb.h"
#include "corvane/store/v1/device_config_ops.pb.h"
#include "corvane/store/v1/hat.pb.h"
#include "corvane/store/v1/lambda_trigger_type.pb.h"
#include "corvane/store/v1/service_instance_ops.pb.h"
#include "lua_libs/lua_libs.h"
#include "reconfig/tests/engine_fixture.h"

namespace corvane::reconfig::testing {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a message of type T from protobuf text format. It uses EXPECT_TRUE because the ASSERT
// macros return void and cannot stand in a function that returns a value. On a parse error the
// test is marked failed and the caller still gets a message, possibly incomplete.
template <typename T>
T fromText(const std::string& text) {
  T message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

class ReconfigureDeviceTest : public EngineTest {
 protected:
  // A device with chassis, hat, tags, lambdas of every kind of run_at, two
  // trigger types and a service instance.
  void seedRichDevice() {
    // Added first so that it takes the first id. The files the engine uploads are then numbered
    // from file-2, and the expected configuration relies on that.
    store_.addFile("extra.bin", "extra");  // file-1, named by two lambdas
    store_.putDevice(fromText<storepb::Device>(R"(
        id: "dev-1" agent_id: "agent-1" chassis_id: "ch-1" hat_id: "hat-1" device_type_id: "dt-1"
        tag_ids: "t1" tag_ids: "t2")"));
    store_.putChassis(fromText<storepb::Chassis>(R"(id: "ch-1" chassis_type_id: "ct-1" name: "rack")"));
    store_.putHat(fromText<storepb::Hat>(R"(id: "hat-1" device_id: "dev-1" hat_type_id: "ht-1")"));
    // The script ends in a parenthesis followed by a quote, which would close a plain raw literal
    // early, hence the pb delimiter. The empty second file id has to be dropped: the expected
    // configuration has no empty entry in its file ids.
    store_.addLambda(fromText<storepb::Lambda>(R"pb(
        id: "l-all" name: "all" trigger_type_id: "tt-b" script: "local i = require('inspect')"
        script_content_type: "text/x-lua" run_at { all_devices: true } file_info_ids: "file-1" file_info_ids: "")pb"));
    // Meant for another device, so it must be left out, and with it tt-c, for which no trigger
    // type record is seeded.
    store_.addLambda(fromText<storepb::Lambda>(R"(
        id: "l-other" name: "other" trigger_type_id: "tt-c" script: "x" run_at { device_id: "dev-2" })"));
    // Chosen because the device carries tag t1. With no script there is nothing to upload, so the
    // configuration lists it without a script_file_id. It names file-1 a second time, yet that id
    // appears once in file_ids.
    store_.addLambda(fromText<storepb::Lambda>(R"(
        id: "l-tags" name: "tags" trigger_type_id: "tt-a" script_content_type: "text/x-lua"
        run_at { devices_with_tag_ids: true tag_ids: "t1" } file_info_ids: "file-1")"));
    store_.addLambda(fromText<storepb::Lambda>(R"(
        id: "l-cp" name: "cp" trigger_type_id: "tt-c" script: "y" run_at { control_plane: true })"));
    // Library modules are found from the script text even without a require. This script names
    // redis before inspect, but the expected lua_modules list inspect first.
    store_.addLambda(fromText<storepb::Lambda>(R"pb(
        id: "l-mine" name: "mine" trigger_type_id: "tt-b" script: "redis.call(); inspect()"
        script_content_type: "text/x-lua" run_at { device_id: "dev-1" })pb"));
    store_.putLambdaTriggerType(fromText<storepb::LambdaTriggerType>(R"pb(
        id: "tt-a" name: "A" script: "print('a')" script_content_type: "text/x-lua" runs_at_devices: true)pb"));
    // Looked up because two chosen lambdas use it, but runs_at_devices is false, so its script is
    // not uploaded and the type stays out of the configuration.
    store_.putLambdaTriggerType(fromText<storepb::LambdaTriggerType>(R"pb(
        id: "tt-b" name: "B" script: "print('b')" runs_at_devices: false)pb"));
    // The configuration takes the service, plan, metadata and id from this record. The private
    // metadata, device ids and dashboard URL stay out of it.
    store_.addServiceInstance(fromText<storepb::ServiceInstance>(R"(
        id: "si-1" service_id: "svc" plan_id: "plan" device_ids: "dev-1" metadata { key: "k" value: "v" }
        private_metadata { key: "secret" value: "s" } dashboard_url: "https://old")"));
    store_.addServiceInstance(fromText<storepb::ServiceInstance>(R"(id: "si-2" device_ids: "dev-2")"));
  }
};

// Follows one full generation from the device lookup to the announcement. The device names no
// current configuration, so FindDeviceConfig is not among the calls and the answer must report a
// change.
TEST_F(ReconfigureDeviceTest, GeneratesStoresAndAnnouncesARichDevice) {
  seedRichDevice();
  const Answer answer = reconfigure("dev-1");
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_TRUE(answer.response.device_was_reconfigured());
  EXPECT_EQ(answer.response.device_config_id(), "config-1");

  // The whole sequence is pinned, so a reordered, repeated or extra Store call fails here. A
  // FindFileInfos followed by StreamUploadedFile is one file that was looked up, not found and
  // uploaded: two libraries, two lambda scripts and one trigger type script make five pairs. The
  // last FindFileInfos has no upload after it, because it fetches the records of files the
  // configuration already names.
  EXPECT_THAT(store_.methods(),
              ElementsAre("FindDevice", "FindChassis", "FindSubscription", "FindHat",                      //
                          "FindFileInfos", "StreamUploadedFile", "FindFileInfos", "StreamUploadedFile",    //
                          "FindLambdas", "FindFileInfos", "StreamUploadedFile", "FindFileInfos",           //
                          "StreamUploadedFile", "FindLambdaTriggerType", "FindFileInfos",                  //
                          "StreamUploadedFile", "FindLambdaTriggerType", "FindServiceInstances",           //
                          "FindLambdas", "FindServiceInstance", "UpdateServiceInstance", "FindFileInfos",  //
                          "CreateOrFindDeviceConfig"));
  // File names are built from the name of the record, not its id: lambda l-all is named all and
  // becomes all.lambda.lua.
  std::vector<std::string> uploaded;
  for (const auto& upload : store_.uploads()) uploaded.push_back(upload.header.filename());
  EXPECT_THAT(uploaded, ElementsAre("inspect.lua", "redis.lua", "all.lambda.lua", "mine.lambda.lua",
                                    "A.lambdaTriggerType.lua"));

  // Each trigger type is asked for once and in id order. l-all and l-mine share tt-b and l-all
  // comes first, yet tt-a is looked up before tt-b.
  const auto triggerTypes = store_.requests<storepb::FindLambdaTriggerTypeRequest>("FindLambdaTriggerType");
  ASSERT_EQ(triggerTypes.size(), 2u);
  EXPECT_EQ(triggerTypes[0].id(), "tt-a");
  EXPECT_EQ(triggerTypes[1].id(), "tt-b");
  // The first lookup has no filter, so the choice by all_devices, device id and tag is made in the
  // engine. The second is narrowed to one trigger type.
  const auto lambdaLookups = store_.requests<storepb::FindLambdasRequest>("FindLambdas");
  EXPECT_EQ(lambdaLookups[0].ShortDebugString(), "");
  EXPECT_EQ(lambdaLookups[1].ShortDebugString(), R"(filter { trigger_type_id: "ckqn07r7mmqir09pnqk0" })");
  EXPECT_EQ(store_.requests<storepb::FindServiceInstancesRequest>("FindServiceInstances")[0].ShortDebugString(),
            R"(filter { device_id: "dev-1" })");

  const auto created = store_.requests<storepb::CreateOrFindDeviceConfigRequest>("CreateOrFindDeviceConfig");
  ASSERT_EQ(created.size(), 1u);
  // File ids follow the order of gathering: libraries file-2 and file-3, then file-4 and the
  // attached file-1 for l-all, file-5 for l-mine and file-6 for tt-a. Sizes are script lengths in
  // bytes, such as 10 for print('a'). The library sizes are 0 here because the sent copy has them
  // zeroed before the comparison.
  const auto expected = fromText<storepb::DeviceConfig>(R"(
      agent_id: "agent-1" chassis_id: "ch-1" chassis_type_id: "ct-1"
      subscriptions { id: "c1l3s8en8s3p9tqkiotg" metric_family_regex: "^node_" capture_interval_ms: 60000 }
      hat_id: "hat-1" hat_type_id: "ht-1"
      file_ids: "file-2" file_ids: "file-3" file_ids: "file-4" file_ids: "file-1" file_ids: "file-5"
      file_ids: "file-6"
      service_instances { service_id: "svc" plan_id: "plan" metadata { key: "k" value: "v" } id: "si-1" }
      lambdas { id: "l-all" script_file_id: "file-4" script_content_type: "text/x-lua" trigger_type_id: "tt-b"
                lua_modules { module: "inspect" script_file_id: "file-2" } }
      lambdas { id: "l-tags" script_content_type: "text/x-lua" trigger_type_id: "tt-a" }
      lambdas { id: "l-mine" script_file_id: "file-5" script_content_type: "text/x-lua" trigger_type_id: "tt-b"
                lua_modules { module: "inspect" script_file_id: "file-2" }
                lua_modules { module: "redis" script_file_id: "file-3" } }
      lambda_trigger_types { id: "tt-a" script_file_id: "file-6" script_content_type: "text/x-lua" }
      device_type_id: "dt-1"
      file_infos { id: "file-2" size: 0 filename: "inspect.lua" created_at { seconds: 1797306926 } }
      file_infos { id: "file-3" size: 0 filename: "redis.lua" created_at { seconds: 1797306926 } }
      file_infos { id: "file-4" size: 28 filename: "all.lambda.lua" created_at { seconds: 1797306926 } }
      file_infos { id: "file-1" size: 5 filename: "extra.bin" created_at { seconds: 1797306926 } }
      file_infos { id: "file-5" size: 23 filename: "mine.lambda.lua" created_at { seconds: 1797306926 } }
      file_infos { id: "file-6" size: 10 filename: "A.lambdaTriggerType.lua" created_at { seconds: 1797306926 } }
      lua_modules { module: "inspect" script_file_id: "file-2" }
      lua_modules { module: "redis" script_file_id: "file-3" })");
  // Copied because the recorded request is const and two sizes are overwritten below. The size
  // assertion that follows must stop the test on a shorter list, since entries 0 and 1 are
  // accessed next.
  storepb::DeviceConfig sent = created[0].device_config();
  // The library sizes depend on the library sources; everything else is fixed.
  ASSERT_EQ(sent.file_infos_size(), 6);
  EXPECT_EQ(sent.file_infos(0).size(), lua_libs::inspectLua().size());
  EXPECT_EQ(sent.file_infos(1).size(), lua_libs::redisLua().size());
  sent.mutable_file_infos(0)->set_size(0);
  sent.mutable_file_infos(1)->set_size(0);
  // Equals() compares repeated fields in order, so the order of files, lambdas and modules is part
  // of the check.
  EXPECT_TRUE(MessageDifferencer::Equals(sent, expected)) << sent.DebugString();

  // The dashboard URL the configuration does not carry is cleared, the rest of the record sent back as found.
  const auto updates = store_.requests<storepb::UpdateServiceInstanceRequest>("UpdateServiceInstance");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].service_instance().ShortDebugString(),
            R"(id: "si-1" service_id: "svc" plan_id: "plan" device_ids: "dev-1" metadata { key: "k" value: "v" } )"
            R"(private_metadata { key: "secret" value: "s" })");

  // The message carries the id of the configuration rather than its contents, on a channel that
  // ends in the device id.
  EXPECT_THAT(redis_->published(),
              ElementsAre(RecordingRedis::Message{"d:tunnelOutbox:dev-1",
                                                  R"({"configChangedEvent":{"configId":"config-1"}})"}));
  // Exactly two lines may match, so other log lines of this call must not carry the device field.
  EXPECT_THAT(capture_.linesWith("device=dev-1"),
              ElementsAre("level=trace msg=\"ReconfigureDevice()\" component=ReconfigGrpcServer device=dev-1\n",
                          "level=debug msg=\"Agent needs initial config\" component=ReconfigGrpcServer device=dev-1\n"));
  // The library entries are matched up to the name, because the number after it is the size of the
  // contents.
  EXPECT_THAT(capture_.linesWith("generateFileFromContents"),
              ElementsAre(::testing::HasSubstr("generateFileFromContents(inspect.lua, "),
                          ::testing::HasSubstr("generateFileFromContents(redis.lua, "),
                          "level=trace msg=\"generateFileFromContents(all.lambda.lua, 28)\" component=util\n",
                          "level=trace msg=\"generateFileFromContents(mine.lambda.lua, 23)\" component=util\n",
                          "level=trace msg=\"generateFileFromContents(A.lambdaTriggerType.lua, 10)\" component=util\n"));
  EXPECT_TRUE(failureLines().empty());
}

// Runs the same generation twice, the second time with the device naming the configuration made by
// the first. The engine gathers the files again, finds the result equal to the current
// configuration and stops before announcing it.
TEST_F(ReconfigureDeviceTest, AnUnchangedConfigurationIsNeitherAnnouncedNorUploadedAgain) {
  seedRichDevice();
  ASSERT_TRUE(reconfigure("dev-1").status.ok());
  EXPECT_THAT(stats_.counted(), ElementsAre("announced -1", "reconfigured"));
  auto device = fromText<storepb::Device>(R"(
      id: "dev-1" agent_id: "agent-1" chassis_id: "ch-1" hat_id: "hat-1" device_type_id: "dt-1"
      tag_ids: "t1" tag_ids: "t2" config_id: "config-1")");
  // ReconfigureDevice makes no Store call that records the new configuration on the device, so the
  // test does that by replacing the record.
  store_.putDevice(device);
  // Drops the lines of the first call, since a single match is expected below. stats_ is not
  // reset, so its later check still lists the counts of the first call.
  capture_.clear();

  const Answer again = reconfigure("dev-1");
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_FALSE(again.response.device_was_reconfigured());
  EXPECT_THAT(stats_.counted(), ElementsAre("announced -1", "reconfigured", "unchanged"));
  // No id comes back when nothing changed, so callers have to look at device_was_reconfigured()
  // before they use it.
  EXPECT_EQ(again.response.device_config_id(), "");
  EXPECT_EQ(redis_->published().size(), 1u) << "only the first call announced";
  EXPECT_EQ(store_.uploads().size(), 5u) << "every file was found again";
  EXPECT_EQ(store_.deviceConfigCount(), 1u);
  // The match is case-sensitive: ReconfigureDevice() and ReconfigGrpcServer do not count, while a
  // line saying that the agent needs reconfig would.
  EXPECT_THAT(capture_.linesWith("reconfig"),
              ElementsAre("level=debug msg=\"Agent does not need reconfig\" component=ReconfigGrpcServer device=dev-1\n"));
}

// Covers three states that all lead to an announcement. A config id the Store does not know is
// treated like having none, whereas another Store error on that lookup ends the call, as the
// failure table in the next test shows.
TEST_F(ReconfigureDeviceTest, CurrentConfigurationOutcomes) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeStore&)> seed;
    std::string debugLine;  // empty: no announcement
  };
  const Case cases[] = {
      {"no config id", [](fakes::FakeStore&) {}, "Agent needs initial config"},
      {"config id unknown to the Store",
       [](fakes::FakeStore& store) {
         auto device = EngineTest::device("dev-5");
         device.set_config_id("gone");
         store.putDevice(device);
       },
       "Agent needs initial config"},
      {"a config that differs",
       [](fakes::FakeStore& store) {
         storepb::DeviceConfig old;
         old.set_agent_id("someone else");
         auto device = EngineTest::device("dev-5");
         // Uses the id handed out by the store, so the lookup succeeds and the comparison decides
         // the outcome. The differing agent id is enough to make the configurations unequal.
         device.set_config_id(store.addDeviceConfig(old));
         store.putDevice(device);
       },
       "Agent needs reconfig because config hash has changed"},
  };
  for (const auto& c : cases) {
    fakes::FakeStore store;
    store.putSubscription(defaultSubscription());
    // Comes before the seed step of the case, which may replace this record by putting another one
    // under the same id.
    store.putDevice(device("dev-5"));
    c.seed(store);
    fakes::LoopbackServer server({&store});
    corvane::testing::LogCapture capture;
    auto redis = std::make_shared<RecordingRedis>();
    // The lambda client may be null here because no device reconfig lambda is seeded; with one
    // present the call would fail.
    ReconfigGrpcServer engine(CallContext::background(), nullptr, redis, storepb::Store::NewStub(server.channel()),
                              capture.logger());
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-5");
    const auto answer = syncWait(engine.reconfigureDevice(CallContext::background(), request));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().message();
    EXPECT_TRUE(answer->device_was_reconfigured()) << c.name;
    EXPECT_EQ(redis->published().size(), 1u) << c.name;
    // at() throws if no line matched, so the test fails cleanly instead of reading an element that
    // is not there.
    EXPECT_EQ(capture.linesWith("Agent").at(0),
              "level=debug msg=\"" + c.debugLine + "\" component=ReconfigGrpcServer device=dev-5\n")
        << c.name;
  }
}

// Fails one Store call per case and checks the three places where it must show: the status the
// client receives, unchanged in code and message, the one step counted as failed, and the log. A
// failure during generation ends with the generating line, in most cases after a line from the
// lookup itself.
TEST_F(ReconfigureDeviceTest, StoreFailuresEndTheCallWithTheStoresStatus) {
  struct Case {
    std::string method;
    int call;  // which call of that method fails
    std::vector<std::string> messages;  // the failure lines logged, in order
    std::string step;                   // the step counted as failed
  };
  const std::string generating = "Failed generating new config for connected agent";
  // The call number picks among calls of one method. FindFileInfos 1 to 3 are the two libraries
  // and the script of lambda l; tt has no script, so number 4 is the lookup of the finished file
  // records. Two cases share the text about the current config, and the step tells them apart.
  const Case cases[] = {
      {"FindDevice", 1, {"Failed looking up device"}, "device_lookup"},
      {"FindDeviceConfig", 1, {"Failed looking up current config"}, "current_config"},
      {"FindChassis", 1, {"Failed locating device", generating}, "generate"},
      {"FindSubscription", 1, {"Failed locating default subscription", generating}, "generate"},
      {"FindHat", 1, {"Failed looking up hat", generating}, "generate"},
      {"FindFileInfos", 1, {"Failed looking up whether file exists in db", generating}, "generate"},
      {"StreamUploadedFile", 1, {"", generating}, "generate"},
      {"FindLambdas", 1, {"Failed looking up lambdas", generating}, "generate"},
      {"FindLambdaTriggerType", 1, {"Failed looking up lambda trigger type", generating}, "generate"},
      {"FindServiceInstances", 1, {"Failed finding related service instances", generating}, "generate"},
      {"FindLambdas", 2, {"Failed loading lambdas", generating}, "generate"},
      {"FindFileInfos", 4, {generating}, "generate"},  // the file records of the finished configuration
      {"CreateOrFindDeviceConfig", 1, {"Failed looking up current config"}, "store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " #" + std::to_string(c.call));
    fakes::FakeStore store;
    store.putSubscription(defaultSubscription());
    // The chassis, hat and config ids give the engine those lookups to make. Without a config_id,
    // for example, FindDeviceConfig would not be called and its injected failure would never be
    // hit.
    store.putDevice(fromText<storepb::Device>(R"(id: "dev-1" chassis_id: "c" hat_id: "h" config_id: "cfg")"));
    store.addDeviceConfig(storepb::DeviceConfig());
    store.putChassis(fromText<storepb::Chassis>(R"(id: "c")"));
    store.putHat(fromText<storepb::Hat>(R"(id: "h")"));
    store.addLambda(fromText<storepb::Lambda>(R"(id: "l" name: "l" trigger_type_id: "tt" script: "s"
                                                   run_at { all_devices: true })"));
    store.putLambdaTriggerType(fromText<storepb::LambdaTriggerType>(R"(id: "tt" runs_at_devices: true)"));
    // The first and last failing call are the same number, so one call fails and the others of
    // that method succeed.
    store.failCalls(c.method, grpc::Status(grpc::StatusCode::DATA_LOSS, "store broke"), c.call, c.call);
    fakes::LoopbackServer server({&store});
    corvane::testing::LogCapture capture;
    CountingReconfigStats stats;
    ReconfigGrpcServer engine(CallContext::background(), nullptr, std::make_shared<RecordingRedis>(),
                              storepb::Store::NewStub(server.channel()), capture.logger(), &stats);
    // The engine sits behind a server of its own, so the status is checked as a client receives
    // it. front is declared after engine and is therefore destroyed before it, which keeps the
    // server from outliving the service it calls.
    fakes::LoopbackServer front({&engine});
    auto client = reconfigpb::Reconfig::NewStub(front.channel());
    grpc::ClientContext context;
    reconfigpb::ReconfigureDeviceRequest request;
    request.set_device_id("dev-1");
    reconfigpb::ReconfigureDeviceResponse response;
    const grpc::Status status = client->ReconfigureDevice(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
    EXPECT_EQ(status.error_message(), "store broke");
    // A single entry also rules out that the failed call was counted as reconfigured or announced.
    EXPECT_THAT(stats.counted(), ElementsAre("failed " + c.step));

    std::vector<std::string> logged;
    for (const auto& line : capture.linesWith("msg=\"Failed")) {
      // The 5 skips the characters msg=" so that start is the first character of the text, and the
      // next quote ends it. From msg="Failed looking up hat" this takes Failed looking up hat.
      const auto start = line.find("msg=\"") + 5;
      logged.push_back(line.substr(start, line.find('"', start) - start));
      EXPECT_NE(line.find("error=\"DATA_LOSS: store broke\""), std::string::npos) << line;
    }
    // The empty first message in the table is a placeholder for this method and is not compared.
    if (c.method == "StreamUploadedFile") {
      ASSERT_EQ(logged.size(), 2u);  // where the broken stream shows depends on timing
      EXPECT_EQ(logged[1], generating);
    } else {
      EXPECT_EQ(logged, c.messages);
    }
  }
}

// The engine does not check the id itself: both values go to the Store, and its NOT_FOUND comes
// back to the caller. For the empty id the message has two spaces between device and not.
TEST_F(ReconfigureDeviceTest, AnEmptyOrUnknownDeviceIdReachesTheStoreUnchanged) {
  for (const std::string id : {"", "nope"}) {
    const Answer answer = reconfigure(id);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(answer.status.error_message(), "device " + id + " not found");
  }
  const auto lookups = store_.requests<storepb::FindDeviceRequest>("FindDevice");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].id(), "");
  EXPECT_EQ(lookups[1].id(), "nope");
}

// The announcement needs the id of the stored configuration, so it comes after storing. A failed
// publish therefore leaves the answer successful, with the new id, and shows up as an error line
// and a counter.
TEST_F(ReconfigureDeviceTest, AnnouncementFailuresOnlyShowInTheLog) {
  store_.putDevice(device("dev-1"));
  start();
  redis_->failWith(Error::local("cannot connect to 127.0.0.1:6379: connection refused"));
  const Answer answer = reconfigure("dev-1");
  ASSERT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.response.device_was_reconfigured());
  EXPECT_EQ(answer.response.device_config_id(), "config-1");
  EXPECT_THAT(stats_.counted(), ElementsAre("announcement failed", "reconfigured"));
  EXPECT_THAT(failureLines(),
              ElementsAre("level=error msg=\"Failed publishing server-to-agent config changed event to Redis\" "
                          "component=ReconfigGrpcServer device=dev-1 "
                          "error=\"cannot connect to 127.0.0.1:6379: connection refused\"\n"));
}

// Running without Redis gives a warning, not an error, and neither announcement counter moves.
TEST_F(ReconfigureDeviceTest, WithoutRedisTheCallStillAnswersReconfigured) {
  store_.putDevice(device("dev-1"));
  start({.redis = false});
  const Answer answer = reconfigure("dev-1");
  ASSERT_TRUE(answer.status.ok());
  EXPECT_TRUE(answer.response.device_was_reconfigured());
  EXPECT_THAT(stats_.counted(), ElementsAre("reconfigured")) << "nothing announced, nothing counted as announced";
  EXPECT_THAT(capture_.linesWith("level=warning"),
              ElementsAre("level=warning msg=\"No Redis configured; config change not announced to agent\" "
                          "component=ReconfigGrpcServer device=dev-1\n"));
}

// The configuration id comes from the Store's answer. Without it there is nothing to announce, so
// the call fails and no message goes out.
TEST_F(ReconfigureDeviceTest, AStoredConfigurationAnsweredWithoutItselfIsAnError) {
  store_.putDevice(device("dev-1"));
  store_.setQuirks({.createOrFindOmitsDeviceConfig = true});
  const Answer answer = reconfigure("dev-1");
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(answer.status.error_message(), "the Store kept the new config but answered without it");
  EXPECT_TRUE(redis_->published().empty());
}

TEST_F(ReconfigureDeviceTest, TheCallersDeadlineReachesEveryStoreCall) {
  store_.putDevice(device("dev-1"));
  // With a deadline 30 seconds ahead, the checks below accept about 28 to 32 seconds. A Store call
  // made without the caller's context would have no deadline, and one with its own timeout of 10
  // seconds would fall outside the window.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(reconfigure("dev-1", deadline).status.ok());
  const auto calls = store_.calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    ASSERT_TRUE(call.deadline.has_value()) << call.method;
    // gRPC sends the time left, rounded up to a coarser unit at each hop.
    EXPECT_LE(*call.deadline, deadline + std::chrono::seconds(2)) << call.method;
    EXPECT_GE(*call.deadline, deadline - std::chrono::seconds(2)) << call.method;
  }
}

TEST_F(ReconfigureDeviceTest, ConcurrentCallsForTheSameDeviceEachAnswer) {
  store_.putDevice(device("dev-1"));
  start();
  // The first call uploads the libraries; calls racing on uploads would each
  // make their own file, and so their own configuration.
  ASSERT_TRUE(reconfigure("dev-1").status.ok());
  constexpr int kCalls = 16;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // reallocate. That makes a lock unnecessary, as long as the results are read after the joins.
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is copied because the loop changes it while the threads run; answers is shared by
    // reference and stays alive past the joins.
    threads.emplace_back([this, &answers, i] { answers[static_cast<std::size_t>(i)] = reconfigure("dev-1"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_TRUE(answer.response.device_was_reconfigured());  // the device names no current config
    EXPECT_EQ(answer.response.device_config_id(), "config-1");
  }
  // The warm-up call counts too: 16 + 1 = 17 announcements. They share one stored configuration,
  // because equal contents are found again rather than stored twice.
  EXPECT_EQ(redis_->published().size(), static_cast<std::size_t>(kCalls + 1));
  EXPECT_EQ(store_.deviceConfigCount(), 1u);
}

// The whole log is compared, so one more line from either call would fail the test. An empty
// request leaves nothing after req=.
TEST_F(ReconfigureDeviceTest, NoopAnswersAndTraces) {
  start();
  grpc::ClientContext context;
  reconfigpb::NoopResponse response;
  ASSERT_TRUE(client_->Noop(&context, reconfigpb::NoopRequest(), &response).ok());
  engine_->Shutdown(CallContext::background());
  EXPECT_THAT(capture_.lines(), ElementsAre("level=trace msg=\"Noop()\" component=ReconfigGrpcServer req=\n",
                                            "level=trace msg=\"Shutdown()\" component=ReconfigGrpcServer\n"));
}

TEST_F(ReconfigureDeviceTest, NoopTracesARequestWithoutTheFieldsItDoesNotKnow) {
  // Text format reads an unknown length-delimited field as a nested message:
  // "xxxx..." would become a list of varint fields many times its size.
  start();
  reconfigpb::NoopRequest request;
  // 1 << 20 is 1,048,576 bytes. The letter x is byte 120, which reads as the tag of field 15 with
  // a varint value, so printed as a nested message it would give 524,288 entries of 15: 120. The
  // request stays below gRPC's default receive limit of 4 MB and so reaches Noop.
  request.GetReflection()->MutableUnknownFields(&request)->AddLengthDelimited(1, std::string(1 << 20, 'x'));
  grpc::ClientContext context;
  reconfigpb::NoopResponse response;
  ASSERT_TRUE(client_->Noop(&context, request, &response).ok());
  EXPECT_THAT(capture_.lines(), ElementsAre("level=trace msg=\"Noop()\" component=ReconfigGrpcServer req=\n"));
}

}  // namespace
}  // namespace corvane::reconfig::testing
