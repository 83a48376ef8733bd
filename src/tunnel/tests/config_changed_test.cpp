#include "tunnel/config_changed.h"

#include <gtest/gtest.h>

namespace corvane::tunnel {
namespace {

TEST(ConfigChanged, JsonCarriesOnlyTheEventAndItsId) {
  const std::pair<std::string, std::string> cases[] = {
      {"ckqn07r7mmqir09pnqk0", R"({"configChangedEvent":{"configId":"ckqn07r7mmqir09pnqk0"}})"},
      {"", R"({"configChangedEvent":{}})"},
      {"a\"b", R"({"configChangedEvent":{"configId":"a\"b"}})"},
  };
  for (const auto& [id, json] : cases) {
    const auto written = configChangedJson(id);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, json);
  }
}

TEST(ConfigChanged, MessageAndChannel) {
  const auto message = configChangedMessage("cfg-9");
  EXPECT_EQ(message.id(), 0u);
  EXPECT_FALSE(message.has_response_to_id());
  EXPECT_EQ(message.message_type_case(), corvane::agent::v2::TunnelServerToAgent::kConfigChangedEvent);
  EXPECT_EQ(message.config_changed_event().config_id(), "cfg-9");
  EXPECT_EQ(tunnelOutboxChannel("dev-1"), "d:tunnelOutbox:dev-1");
}

}  // namespace
}  // namespace corvane::tunnel
