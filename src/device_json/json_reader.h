#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json_fwd.hpp>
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

// Reads a JSON value already parsed (or built) into `message` by the same
// rules, with the same errors, as readJson reads its text.
Status readJsonValue(const nlohmann::json& value, google::protobuf::Message& message);

// The field a member of a JSON object sets in a message of type
// `descriptor`: the member's name is the field's JSON name or its schema
// name. None for a name the schema does not define (the reader ignores such
// members).
const google::protobuf::FieldDescriptor* memberField(const google::protobuf::Descriptor* descriptor,
                                                      std::string_view name);

inline constexpr int kMaxNestingDepth = 10000;

}  // namespace corvane::devicejson
