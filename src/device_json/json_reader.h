#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "errors/error.h"

namespace corvane::devicejson {

// Reads a JSON document into `message`, which is cleared first: the document
// replaces it whole. Members are matched by JSON name or schema name; unknown
// members are ignored; a null member leaves its field absent. A field named
// twice (under either name), two members of one oneof, a repeated map key,
// nesting deeper than 10000 levels, and any syntax or type error fail the
// read, after which the message may be partly filled.
Status readJson(std::string_view json, google::protobuf::Message& message);

inline constexpr int kMaxNestingDepth = 10000;

}  // namespace corvane::devicejson
