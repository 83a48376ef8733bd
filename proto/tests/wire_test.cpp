// Wire-level checks of the schemas: presence of optional fields, and records
// that keep fields this build does not know when they are sent back.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <functional>

#include "corvane/device/v1/device_config.pb.h"
#include "corvane/store/v1/device.pb.h"
#include "corvane/store/v1/device_config.pb.h"
#include "corvane/store/v1/service_instance.pb.h"
#include "corvane/store/v1/service_instance_ops.pb.h"

namespace {

using std::string_literals::operator""s;

// Each case builds a message, encodes it and compares the exact bytes. A field with presence is
// written once it is set, even to its default value, while a plain field holding its default is
// left out. The literals that contain a zero byte need the `s` suffix, since a plain C string
// would end there.
TEST(Wire, OptionalFieldsAreWrittenExactlyWhenPresent) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string bytes;
  };
  const Case cases[] = {
      {"store indicator_led absent", [] { return corvane::store::v1::DeviceConfig().SerializeAsString(); }, ""},
      {"store indicator_led RILED_Blinking",
       [] {
         corvane::store::v1::DeviceConfig c;
         // Blinking is the enum's zero value, yet it is written because it was set. The tag 80 01
         // is the varint 128, which is field 16 with wire type 0, and the value byte 00 follows.
         c.set_indicator_led(corvane::store::v1::RILED_Blinking);
         return c.SerializeAsString();
       },
       "\x80\x01\x00"s},
      {"store indicator_led RILED_Off",
       [] {
         corvane::store::v1::DeviceConfig c;
         c.set_indicator_led(corvane::store::v1::RILED_Off);
         return c.SerializeAsString();
       },
       "\x80\x01\x02"s},
      {"device chassis_id present and empty",
       [] {
         corvane::device::v1::DeviceConfig c;
         // 1a is 26, field 3 with wire type 2 (length-delimited), and the length 00 follows: an
         // empty string that is present.
         c.set_chassis_id("");
         return c.SerializeAsString();
       },
       "\x1a\x00"s},
      {"device id empty (plain) is not written",
       [] {
         corvane::device::v1::DeviceConfig c;
         // This field has no presence, so setting it to the empty string encodes the same as never
         // setting it.
         c.set_id("");
         return c.SerializeAsString();
       },
       ""},
      {"unarchive_strip_components present with 0",
       [] {
         corvane::device::v1::DeviceConfig::FileDeploy d;
         // 30 is 48, field 6 as a varint. The 0 has to reach the reader, who could not tell it
         // from an absent field otherwise.
         d.set_unarchive_strip_components(0);
         return d.SerializeAsString();
       },
       "\x30\x00"s},
      {"endpoint without type member",
       [] {
         corvane::device::v1::DeviceConfig::Endpoint e;
         // 0a is field 1, length-delimited, with length 1. The expected literal is split before
         // the "e" because e is a hex digit and would be read as part of the \x01 escape.
         e.set_id("e");
         return e.SerializeAsString();
       },
       "\x0a\x01"
       "e"s},
      {"store endpoint with empty owner and tcp",
       [] {
         corvane::store::v1::DeviceConfig::Endpoint e;
         // 22 00 is field 4 with length 0. 32 02 opens field 6, a nested message of two bytes, in
         // which 08 50 is field 1 with the value 80.
         e.set_owner_service_instance_id("");
         e.mutable_tcp()->set_port(80);
         return e.SerializeAsString();
       },
       "\x22\x00\x32\x02\x08\x50"s},
      {"device record tainted false, indicator RILED_Blinking",
       [] {
         corvane::store::v1::Device d;
         // d0 01 is 208, field 26 as a varint, and a8 02 is 296, field 37. Both values are zero
         // and both are written.
         d.set_tainted(false);
         d.set_indicator_led(corvane::store::v1::RILED_Blinking);
         return d.SerializeAsString();
       },
       "\xd0\x01\x00\xa8\x02\x00"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.bytes) << c.name;
}

TEST(Wire, PresenceSurvivesDecoding) {
  corvane::store::v1::DeviceConfig blinking;
  ASSERT_TRUE(blinking.ParseFromString("\x80\x01\x00"s));
  EXPECT_TRUE(blinking.has_indicator_led());
  EXPECT_EQ(blinking.indicator_led(), corvane::store::v1::RILED_Blinking);

  corvane::store::v1::DeviceConfig absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_indicator_led());
  // The getter gives the zero value for an absent field too, so its result equals the one for the
  // decoded Blinking above; has_indicator_led() is what separates the two.
  EXPECT_EQ(absent.indicator_led(), corvane::store::v1::RILED_Blinking);

  corvane::store::v1::Device device;
  ASSERT_TRUE(device.ParseFromString("\xda\x02\x00"s));  // config_id (43) present, empty
  EXPECT_TRUE(device.has_config_id());
  EXPECT_FALSE(device.has_chassis_id());
}

TEST(Wire, ServiceInstanceKeepsUnknownFieldsWhenSentBack) {
  corvane::store::v1::ServiceInstance known;
  known.set_id("si-1");
  known.set_owner_account_id("acct-1");
  (*known.mutable_private_metadata())["token"] = "t";
  known.mutable_created_at()->set_seconds(1797306926);
  known.set_dashboard_url("https://old");
  // Field 7 is reserved in our schema and 99 is unknown: a newer Store may send both.
  const std::string unknown = "\x3a\x03xyz\x98\x06\x2a"s;
  // The unknown fields are appended because the encoder writes them after the known ones; placed
  // earlier, they would move and the comparison of bytes would fail. The metadata map has one
  // entry, so map order cannot change the bytes either.
  const std::string wire = known.SerializeAsString() + unknown;

  corvane::store::v1::ServiceInstance decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.SerializeAsString(), wire) << "re-encoding gives the same bytes";

  // 3a is 58, field 7 with wire type 2, and 98 06 is 792, field 99 as a varint; 2a is its value
  // 42.
  const auto& fields = decoded.GetReflection()->GetUnknownFields(decoded);
  ASSERT_EQ(fields.field_count(), 2);
  EXPECT_EQ(fields.field(0).number(), 7);
  EXPECT_EQ(fields.field(0).length_delimited(), "xyz");
  EXPECT_EQ(fields.field(1).number(), 99);
  EXPECT_EQ(fields.field(1).varint(), 42u);

  // What the server sends back after changing the dashboard URL.
  corvane::store::v1::UpdateServiceInstanceRequest request;
  *request.mutable_service_instance() = decoded;
  // Copying the message took its unknown fields along, and this setter touches one known field, so
  // the rest must come through the second encoding and parsing unchanged.
  request.mutable_service_instance()->set_dashboard_url("https://new");
  corvane::store::v1::UpdateServiceInstanceRequest received;
  ASSERT_TRUE(received.ParseFromString(request.SerializeAsString()));
  const auto& sent = received.service_instance();
  EXPECT_EQ(sent.dashboard_url(), "https://new");
  EXPECT_EQ(sent.owner_account_id(), "acct-1");
  EXPECT_EQ(sent.private_metadata().at("token"), "t");
  EXPECT_EQ(sent.created_at().seconds(), 1797306926);
  EXPECT_EQ(sent.GetReflection()->GetUnknownFields(sent).field_count(), 2);
}

}  // namespace
