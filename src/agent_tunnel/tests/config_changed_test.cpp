/*
 * Checks the channel names and the config-changed JSON in both directions, mostly with tables of
 * input and expected result. Channel names and JSON are each tested against fixed text first and
 * then by a round trip, so that a mistake made alike in writer and reader would still show.
 */
#include "agent_tunnel/config_changed.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::agent_tunnel {
namespace {

// With an empty id the default value is left out, but the event object stays, because the event
// itself was set. The last case shows a quote in the id being escaped.
TEST(ConfigChanged, JsonCarriesOnlyTheEventAndItsId) {
  const std::pair<std::string, std::string> cases[] = {
      {"ckqn07r7mmqir09pnqk0", R"({"configChangedEvent":{"configId":"ckqn07r7mmqir09pnqk0"}})"},
      {"", R"({"configChangedEvent":{}})"},
      {"a\"b", R"({"configChangedEvent":{"configId":"a\"b"}})"},
  };
  for (const auto& [id, json] : cases) {
    const auto written = configChangedJson(id);
    // Stops the test on a failure, since the next line dereferences the result.
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, json);
  }
}

TEST(ConfigChanged, MessageAndChannel) {
  const auto message = configChangedMessage("cfg-9");
  // The message id stays at its default and no response id is present: the event is an
  // announcement, not an answer to a request.
  EXPECT_EQ(message.id(), 0u);
  EXPECT_FALSE(message.has_response_to_id());
  EXPECT_EQ(message.message_type_case(), corvane::agent::v2::TunnelServerToAgent::kConfigChangedEvent);
  EXPECT_EQ(message.config_changed_event().config_id(), "cfg-9");
  EXPECT_EQ(tunnelOutboxChannel("dev-1"), "d:tunnelOutbox:dev-1");
}

// The prefix is removed once, so an id that itself begins with the prefix keeps it. Matching is
// case-sensitive, and spaces and line ends in an id are neither trimmed nor refused.
TEST(ConfigChanged, TheDeviceOfATunnelChannel) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"d:tunnelOutbox:dev-1", "dev-1"},
      {"d:tunnelOutbox:d:tunnelOutbox:x", "d:tunnelOutbox:x"},
      {"d:tunnelOutbox:a b\r\n", "a b\r\n"},
      {"d:tunnelOutbox:", std::nullopt},
      {"d:tunnelInbox:dev-1", std::nullopt},
      {"D:TUNNELOUTBOX:dev-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [channel, device] : cases) EXPECT_EQ(deviceOfTunnelOutboxChannel(channel), device) << channel;
  EXPECT_EQ(deviceOfTunnelOutboxChannel(tunnelOutboxChannel("dev-7")), "dev-7");
}

// Proto3 JSON also accepts the schema's own field names with underscores, and newerField passes
// because the reader ignores unknown fields. The reasons after "not a tunnel message: " are the
// protobuf library's own wording, so another release of it may require new expected texts.
TEST(ConfigChanged, ReadingTheJsonGivesTheConfigIdOrWhyThereIsNone) {
  const std::pair<std::string, std::string> cases[] = {
      // What configChangedJson writes, and what else a sender may write.
      {R"({"configChangedEvent":{"configId":"config-1"}})", "config-1"},
      {R"({"config_changed_event":{"config_id":"config-2"}})", "config-2"},
      {R"({"id":"9","configChangedEvent":{"configId":"config-3"},"newerField":[1]})", "config-3"},
      {" {\n \"configChangedEvent\" : { \"configId\" : \"a\\\"b\" } }\n", "a\"b"},
      // What it refuses.
      {R"({"configChangedEvent":{}})", "error: a config-changed message without config id"},
      {R"({"configChangedEvent":{"configId":""}})", "error: a config-changed message without config id"},
      {R"({"noopRequest":{}})", "error: not a config-changed message"},
      {"{}", "error: not a config-changed message"},
      // The JSON parser's reason, its first line only.
      {R"({"configChangedEvent":{"configId":7}})",
       "error: not a tunnel message: (config_changed_event.config_id): invalid value 7 for type TYPE_STRING"},
      {R"({"configChangedEvent":"config-1"})",
       "error: not a tunnel message: (config_changed_event): invalid value \"config-1\" for type "
       "type.googleapis.com/corvane.agent.v2.ConfigChangedEvent"},
      {"config-1", "error: not a tunnel message: Unexpected token."},
      {"", "error: not a tunnel message: Unexpected end of string. Expected a value."},
      {R"({"configChangedEvent":{"configId":"config-1"})",
       "error: not a tunnel message: Unexpected end of string. Expected , or } after key:value pair."},
  };
  for (const auto& [json, want] : cases) {
    const auto read = readConfigChangedJson(json);
    // Folds both outcomes into one string, so that a single table and comparison serve ids and
    // errors alike.
    EXPECT_EQ(read.ok() ? *read : "error: " + read.error().message(), want) << json;
  }
  // The last id holds quotes and a backslash, which writing must escape and reading must restore.
  for (const std::string id : {"config-9", "ckqn07r7mmqir09pnqk0", "with \"quotes\" and \\"}) {
    EXPECT_EQ(readConfigChangedJson(configChangedJson(id).value()).value(), id);
  }
}

}  // namespace
}  // namespace corvane::agent_tunnel
