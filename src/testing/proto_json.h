#pragma once

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::testing {

// A message from its JSON form, for records written out in tests; a text
// that does not parse fails the test that gave it.
template <typename Message>
Message fromJson(const std::string& json) {
  Message message;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  EXPECT_TRUE(status.ok()) << status.message();
  return message;
}

}  // namespace corvane::testing
