#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "errors/error.h"

namespace corvane::devicejson {

// Writes `message` in the JSON form that reconfiguration lambdas read: one
// line, members under their JSON names in declaration order; fields without
// presence always written (empty text, 0, false, [], {}); optional fields,
// oneof members and message fields only when set; map entries in ascending
// key order; "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e,
// \u0026, \u2028 and \u2029. Fails on text that is not UTF-8 and on values
// JSON cannot carry (a time stamp out of range).
Status appendJson(const google::protobuf::Message& message, std::string& out);
Result<std::string> writeJson(const google::protobuf::Message& message);

// Appends `text` as a JSON string with the escapes above; fails on invalid UTF-8.
bool appendJsonString(std::string_view text, std::string& out);

}  // namespace corvane::devicejson
