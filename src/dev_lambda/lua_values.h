#pragma once

#include <lua.hpp>

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

// Value conversion between JSON and Lua: the event into Lua values, and the
// handler's answer into the device configuration's JSON. The rules are the
// handler contract of lua_sandbox.h.
namespace corvane::devlambda {

// Pushes a JSON value as Lua values: objects as tables with string keys
// (null members left out), arrays as sequences, numbers without fraction as
// integers. Raises a Lua error when the value nests deeper than
// bounds::kMaxEventDepth.
void pushJson(lua_State* L, const nlohmann::json& value);

// Why an answer was refused.
struct AnswerError {
  bool tooLarge = false;  // its JSON would pass the bound
  std::string text;       // otherwise: "config.tags: expected a list ...", or the device_json reader's error
};

// Reads the table at `index` as a device configuration and gives its
// device-form JSON, of at most maxBytes. The table becomes a JSON value
// guided by the schema only as far as JSON needs it (which members the
// device form defines, as devicejson::memberField decides, and whether an
// empty table is a list or an object), with the Lua types checked against
// the fields'; its size is counted as it grows, each message costing at
// least its empty device form, and the conversion stops as soon as it would
// pass maxBytes. The device_json reader then reads that value into the
// configuration (field names, duplicates, oneofs, enum names, time stamps),
// and the device_json writer writes the answer.
//
// Uses the Lua API, so it must run inside a protected call; it runs no Lua
// code. A failed allocation outside the interpreter throws std::bad_alloc.
std::variant<std::string, AnswerError> readAnswer(lua_State* L, int index, std::size_t maxBytes);

}  // namespace corvane::devlambda
