// The development Store's configurations: kept once per content, found again
// after reopening, and made current by the agents' announcements.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <memory>

#include "config_hash/config_hash.h"
#include "dev_store/agents.h"
#include "dev_store/dev_store_service.h"
#include "dev_store/record_store.h"
#include "dev_store/tests/dev_store_fixture.h"
#include "testing/dev_peer_port.h"
#include "testing/log_capture.h"
#include "testing/redis_server.h"
#include "testing/sample_store_config.h"
#include "agent_tunnel/config_changed.h"

namespace corvane::devstore {
namespace {

using google::protobuf::util::MessageDifferencer;

// The same content is sent four ways: as it is, with its map reordered and an id added, with other
// metadata, and once more after the database was reopened. Only the changed metadata may lead to a
// new id.
TEST_F(DevStoreTest, EqualConfigurationsGetTheSameIdAndHashAlsoAfterReopening) {
  using S = storepb::Store::Stub;
  // The lambda reaches the stub through the fixture at the time of each call, so it still works
  // after reopen() has replaced the stub.
  const auto createOrFind = [&](const storepb::DeviceConfig& config) {
    storepb::CreateOrFindDeviceConfigRequest request;
    *request.mutable_device_config() = config;
    return call<storepb::CreateOrFindDeviceConfigRequest, storepb::CreateOrFindDeviceConfigResponse>(
        &S::CreateOrFindDeviceConfig, request);
  };
  const auto first = corvane::testing::sampleStoreConfig({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  const auto [created, answer] = createOrFind(first);
  ASSERT_TRUE(created.ok()) << created.error_message();
  EXPECT_EQ(answer.device_config().id(), "config-1");
  EXPECT_EQ(answer.hash_md5(), confighash::deviceConfigHash(first));
  // The answer must be the configuration as sent plus the id given out, with nothing else added or
  // lost.
  storepb::DeviceConfig expected = first;
  expected.set_id("config-1");
  EXPECT_TRUE(MessageDifferencer::Equals(answer.device_config(), expected));

  // Equal content: map entries added in another order, and an id of its own, which does not count.
  auto equal = corvane::testing::sampleStoreConfig({{"c", "3"}, {"a", "1"}, {"b", "2"}});
  equal.set_id("ignored");
  const auto [found, same] = createOrFind(equal);
  // Getting config-1 back, and not "ignored" or config-2, shows that the caller's id neither
  // replaces the stored one nor makes the content count as new.
  EXPECT_EQ(same.device_config().id(), "config-1");
  EXPECT_EQ(same.hash_md5(), answer.hash_md5());

  const auto [other, different] = createOrFind(corvane::testing::sampleStoreConfig({{"a", "1"}}));
  // One metadata entry instead of three is different content, so the next number is used:
  // config-2.
  EXPECT_EQ(different.device_config().id(), "config-2");
  EXPECT_NE(different.hash_md5(), answer.hash_md5());

  reopen();
  const auto [afterReopen, kept] = createOrFind(first);
  // By now config-2 is the newest entry, so this answer shows a lookup by content in the reopened
  // file and not just the latest id.
  EXPECT_EQ(kept.device_config().id(), "config-1");
  EXPECT_EQ(kept.hash_md5(), answer.hash_md5());

  storepb::FindDeviceConfigRequest find;
  find.set_id("config-1");
  const auto [stored, byId] =
      call<storepb::FindDeviceConfigRequest, storepb::FindDeviceConfigResponse>(&S::FindDeviceConfig, find);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(byId.device_config(), expected));
  EXPECT_EQ(byId.hash_md5(), answer.hash_md5());

  // Only config-1 and config-2 have been given out, so config-9 is sure to be missing. The request
  // object is reused and only its id changes.
  find.set_id("config-9");
  const auto [missing, nothing] =
      call<storepb::FindDeviceConfigRequest, storepb::FindDeviceConfigResponse>(&S::FindDeviceConfig, find);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "device config config-9 not found");

  // The seeded records are still there.
  storepb::FindDeviceRequest device;
  // reopen() does not load the seed again, so this record was read from the database file.
  device.set_id("dev-2");
  const auto [deviceFound, deviceAnswer] =
      call<storepb::FindDeviceRequest, storepb::FindDeviceResponse>(&S::FindDevice, device);
  EXPECT_TRUE(deviceFound.ok());
  EXPECT_EQ(deviceAnswer.device().name(), "spare");
}

// Runs through three stages: keeping a configuration without agents, keeping it with agents
// running, and announcing it. The configuration ids of five devices are compared after each stage,
// so a change to the wrong device shows up too.
TEST_F(DevStoreTest, AKeptConfigBecomesCurrentOnlyForTheDeviceItIsAnnouncedTo) {
  using S = storepb::Store::Stub;
  // An empty configId leaves the field unset instead of setting it to an empty string; the
  // comparisons below tell the two apart.
  const auto device = [](const std::string& id, const std::string& agent, const std::string& configId) {
    storepb::Device record;
    record.set_id(id);
    record.set_agent_id(agent);
    if (!configId.empty()) record.set_config_id(configId);
    return record;
  };
  // These records are written straight into the store. dev-a1 is the device to change, dev-a2
  // shares its agent but already has a configuration, and dev-b belongs to another agent.
  for (const auto& record : {device("dev-a1", "agent-1", ""), device("dev-a2", "agent-1", "config-7"),
                             device("dev-b", "agent-2", "")}) {
    ASSERT_TRUE(records_->put(kDevice, record, record.id()).ok());
  }
  const auto createOrFind = [&] {
    storepb::CreateOrFindDeviceConfigRequest request;
    *request.mutable_device_config() = corvane::testing::sampleStoreConfig({});  // of agent-1
    return call<storepb::CreateOrFindDeviceConfigRequest, storepb::CreateOrFindDeviceConfigResponse>(
        &S::CreateOrFindDeviceConfig, request);
  };
  // Gives one entry per device in the fixed order dev-1, dev-2, dev-a1, dev-a2, dev-b. An unset
  // field becomes nullopt, while a field that is present but empty stays an empty string.
  const auto configIds = [&] {
    std::vector<std::optional<std::string>> ids;
    for (const std::string id : {"dev-1", "dev-2", "dev-a1", "dev-a2", "dev-b"}) {
      storepb::FindDeviceRequest request;
      request.set_id(id);
      const auto [status, response] =
          call<storepb::FindDeviceRequest, storepb::FindDeviceResponse>(&S::FindDevice, request);
      EXPECT_TRUE(status.ok()) << id;
      ids.push_back(response.device().has_config_id() ? std::optional(response.device().config_id()) : std::nullopt);
    }
    return ids;
  };
  using Ids = std::vector<std::optional<std::string>>;
  // dev-1 starts with an empty string because the seed spells out an empty configId for it,
  // whereas dev-2 has no such field.
  const Ids before = {"", std::nullopt, std::nullopt, "config-7", std::nullopt};

  // Without agents the Store only keeps configurations.
  ASSERT_TRUE(createOrFind().first.ok());
  EXPECT_EQ(configIds(), before);

  // With agents, keeping is still not applying: only an announcement is.
  corvane::testing::RedisServer redis;
  auto options = redis::parseRedisUrl(redis.url());
  ASSERT_TRUE(options.ok()) << options.error().message();
  // The agents work on the same record store as the service, so what they change is visible
  // through FindDevice. They are declared after the Redis server and so are destroyed before it.
  Agents agents(*records_, logs_.logger(), *options);
  // Messages published before the subscription stands are lost, so nothing may be announced until
  // this line is logged.
  ASSERT_TRUE(corvane::testing::eventually([&] { return !logs_.linesWith("Agents subscribed").empty(); },
                                           std::chrono::seconds(60)));
  const auto [status, kept] = createOrFind();
  ASSERT_TRUE(status.ok()) << status.error_message();
  // The same content was already kept in the first stage, so the id is still config-1.
  EXPECT_EQ(kept.device_config().id(), "config-1");
  EXPECT_EQ(configIds(), before);

  const auto announce = [&](const std::string& deviceId) {
    const auto published = redis.connect().command(
        {"PUBLISH", agent_tunnel::tunnelOutboxChannel(deviceId), agent_tunnel::configChangedJson("config-1").value()});
    // PUBLISH answers with the number of subscribers reached; 1 shows that the message arrived at
    // the agents, even for dev-1, where it is then ignored.
    EXPECT_EQ(published.integer, 1) << deviceId;
  };
  // Sent before dev-a1 so that, once dev-a1 has been handled, the warning for dev-1 can be
  // expected in the log without a wait of its own.
  announce("dev-1");  // has no agent
  announce("dev-a1");
  ASSERT_TRUE(corvane::testing::eventually([&] { return !logs_.linesWith("Agent applied config").empty(); },
                                           std::chrono::seconds(60)));
  // Compared with the earlier list only the third entry, dev-a1, differs: it goes from unset to
  // config-1.
  EXPECT_EQ(configIds(), (Ids{"", std::nullopt, "config-1", "config-7", std::nullopt}))
      << "only the device announced to changes; another device of the same agent stays on its configuration";
  EXPECT_EQ(logs_.linesWith("announce"),
            (std::vector<std::string>{"level=warning msg=\"Ignored announcement\" component=dev-store config=config-1 "
                                      "device=dev-1 error=\"the device has no agent\"\n"}));

  // Repeating the announcement must not apply the configuration twice. The wait is for a different
  // log line, because the one for applying is already there from the first time.
  announce("dev-a1");
  ASSERT_TRUE(corvane::testing::eventually(
      [&] { return !logs_.linesWith("Agent already on announced config").empty(); }, std::chrono::seconds(60)));
  // The list must hold exactly one line although dev-a1 was announced to twice.
  EXPECT_EQ(logs_.linesWith("Agent applied config"),
            (std::vector<std::string>{
                "level=info msg=\"Agent applied config\" component=dev-store config=config-1 device=dev-a1\n"}))
      << "already current: nothing more to apply";
}

}  // namespace
}  // namespace corvane::devstore
