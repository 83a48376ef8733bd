/*
 * Converts values between JSON and Lua in both directions. pushValue copies an event's JSON tree
 * onto the Lua stack recursively. On the way back, AnswerConverter walks the answer's tables along
 * the protobuf descriptors, builds a JSON value and adds up the bytes it will cost; readAnswer
 * then takes that value through the device_json reader into a DeviceConfig and writes it out as
 * text. The converter's methods return false to stop, with the cause in either the tooLarge flag
 * or the error text, and pop what they pushed on failure as well as on success.
 */
#include "dev_lambda/lua_values.h"

#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "corvane/device/v1/device_config.pb.h"
#include "dev_lambda/bounds.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "device_json/well_known.h"

namespace corvane::devlambda {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using nlohmann::json;

// The integer equal to `number`, when there is one.
bool exactInteger(double number, lua_Integer* integer) {
  // The largest lua_Integer, 2^63-1, has no exact double, so the upper end is 2^63 itself,
  // excluded, while -2^63 is included.
  constexpr double kBound = 9223372036854775808.0;  // 2^63
  // Negating the whole condition also refuses NaN, which fails both comparisons. Casting NaN or an
  // out-of-range double to an integer would be undefined.
  if (!(number >= -kBound && number < kBound)) return false;
  *integer = static_cast<lua_Integer>(number);
  // The cast drops the fraction: 2.5 becomes 2 and compares unequal, 3.0 becomes 3 and passes.
  return static_cast<double>(*integer) == number;
}

// Without a format argument, to_chars gives the shortest text that reads back as the same double,
// which fits easily in 64 bytes, so its error code is not consulted.
std::string formatNumber(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Leaves exactly one value on the stack or raises a Lua error. A container waits on the stack
// while its children are pushed above it and stored.
void pushValue(lua_State* L, const json& value, int depth) {
  // The outermost value has depth 0, so kMaxEventDepth levels below it are still accepted.
  if (depth > bounds::kMaxEventDepth) luaL_error(L, "the event is nested deeper than %d levels", bounds::kMaxEventDepth);
  // A level holds at most a table, a key and the value being stored. Nested levels add up, and Lua
  // guarantees a C function only LUA_MINSTACK free slots, so room is requested at each level.
  luaL_checkstack(L, 3, "the event is nested too deeply");
  switch (value.type()) {
    case json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>() ? 1 : 0);
      return;
    case json::value_t::number_integer:
      lua_pushinteger(L, value.get<std::int64_t>());
      return;
    // The JSON parser gives non-negative whole numbers this type, so 3002 arrives here and not in
    // the signed case. Above 2^63-1 the value becomes a float and may lose low digits: 2^64-1
    // turns into 2^64.
    case json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max())) {
        lua_pushinteger(L, static_cast<lua_Integer>(number));
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(number));
      }
      return;
    }
    case json::value_t::number_float: {
      const double number = value.get<double>();
      lua_Integer integer = 0;
      // 3.0 and 1e3 become the integers 3 and 1000, so a script that prints them sees no trailing
      // ".0".
      if (exactInteger(number, &integer)) {
        lua_pushinteger(L, integer);
      } else {
        lua_pushnumber(L, number);
      }
      return;
    }
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case json::value_t::array: {
      lua_createtable(L, static_cast<int>(value.size()), 0);
      lua_Integer index = 0;
      for (const auto& element : value) {
        pushValue(L, element, depth + 1);
        // The value is on top, so the table is at -2; the call pops the value. The index is raised
        // first because Lua sequences start at 1.
        lua_rawseti(L, -2, ++index);
      }
      return;
    }
    case json::value_t::object:
      lua_createtable(L, 0, static_cast<int>(value.size()));
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null()) continue;
        lua_pushlstring(L, it.key().data(), it.key().size());
        pushValue(L, *it, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    default:
      lua_pushnil(L);
      return;
  }
}

// Turns the answer's Lua tables into a JSON value, guided by the device-form
// schema so that every table becomes the array or object its field needs,
// and counting the bytes the answer's JSON will have as it goes.
class AnswerConverter {
 public:
  AnswerConverter(lua_State* L, std::size_t maxBytes) : L_(L), maxBytes_(maxBytes) {}

  // Fills `out` with the members that `descriptor` defines, under the names the script used; the
  // reader matches them to fields later. `index` must be absolute, since the traversal pushes
  // above it.
  bool message(int index, const Descriptor* descriptor, const std::string& path, int depth, json& out) {
    if (!table(index, path, depth)) return false;
    // Charged before any member, so a list of many empty tables is counted at what the writer
    // makes of them, not at two bytes each.
    if (!charge(emptyFormSize(descriptor))) return false;
    out = json::object();
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      // The type is tested before lua_tolstring, which would turn a number key into a string in
      // place and confuse the next lua_next.
      if (lua_type(L_, -2) != LUA_TSTRING) {
        const std::string key = keyText(-2);
        lua_pop(L_, 2);
        return fail(path, "an object's keys must be texts, found the key " + key);
      }
      std::size_t length = 0;
      const char* text = lua_tolstring(L_, -2, &length);
      const std::string_view name(text, length);
      const FieldDescriptor* field = devicejson::memberField(descriptor, name);
      if (field == nullptr) {  // a member the schema does not define: left out, as the reader would ignore it
        // Only the value is popped; lua_next needs the key to find the following entry.
        lua_pop(L_, 1);
        continue;
      }
      const std::string key(name);
      // "agentId" has 7 letters and costs 11 bytes here, before its value. The absolute index
      // keeps pointing at the value while deeper calls push more.
      if (!charge(key.size() + 4) ||  // quoted, a colon and a comma
          !fieldValue(lua_absindex(L_, -1), field, path + "." + key, depth + 1, out[key])) {
        lua_pop(L_, 2);
        return false;
      }
      lua_pop(L_, 1);
    }
    return true;
  }

  bool tooLarge() const { return tooLarge_; }
  const std::string& error() const { return error_; }

 private:
  bool fieldValue(int index, const FieldDescriptor* field, const std::string& path, int depth, json& out) {
    // Map fields also count as repeated in protobuf, so they must be picked out first.
    if (field->is_map()) return map(index, field, path, depth, out);
    if (field->is_repeated()) return list(index, field, path, depth, out);
    return element(index, field, path, depth, out);
  }

  bool map(int index, const FieldDescriptor* field, const std::string& path, int depth, json& out) {
    if (!table(index, path, depth) || !charge(2)) return false;
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    const bool textKeys = keyField->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    out = json::object();
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      std::string key;
      if (lua_type(L_, -2) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L_, -2, &length);
        if (length + 4 > maxBytes_ - size_) {  // too large before copying it
          lua_pop(L_, 2);
          return exhausted();
        }
        key.assign(text, length);
      } else if (!textKeys && lua_isinteger(L_, -2)) {
        key = std::to_string(lua_tointeger(L_, -2));
      } else {
        key = keyText(-2);
        lua_pop(L_, 2);
        return fail(path, std::string("a map's keys must be ") + (textKeys ? "texts" : "integers") + ", found the key " +
                              key);
      }
      bool utf8 = true;
      // chargeText counts the quotes and escapes; the 2 is for the colon and comma. On failure
      // `utf8` tells a bad key from a bound that was reached.
      if (!chargeText(key, &utf8) || !charge(2)) {
        lua_pop(L_, 2);
        return utf8 ? false : fail(path, "a key is not UTF-8 text");
      }
      // dump() throws on text that is not UTF-8, so the key must have passed chargeText before it
      // goes into the path.
      if (!element(lua_absindex(L_, -1), valueField, path + "[" + json(key).dump() + "]", depth + 1, out[key])) {
        lua_pop(L_, 2);
        return false;
      }
      lua_pop(L_, 1);
    }
    return true;
  }

  bool list(int index, const FieldDescriptor* field, const std::string& path, int depth, json& out) {
    if (!table(index, path, depth)) return false;
    // A sequence: the keys are exactly 1..n.
    lua_Integer count = 0;
    // Table keys are distinct, so `count` integer keys from 1 up whose largest equals `count` can
    // only be 1..n. Keys 1 and 3 give count 2 and largest 3, a hole; an empty table gives 0 and 0,
    // an empty list.
    lua_Integer largest = 0;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      if (!lua_isinteger(L_, -2) || lua_tointeger(L_, -2) < 1) {
        const std::string key = keyText(-2);
        lua_pop(L_, 2);
        return fail(path, "expected a list (a sequence 1..n), found the key " + key);
      }
      ++count;
      largest = std::max(largest, lua_tointeger(L_, -2));
      lua_pop(L_, 1);
    }
    if (largest != count) return fail(path, "expected a list (a sequence 1..n), it has holes");
    if (!charge(2 + static_cast<std::size_t>(count))) return false;  // brackets and commas
    out = json::array();
    // A second pass by index, because lua_next promises no order.
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L_, index, i);
      json& slot = out.emplace_back();
      if (!element(lua_absindex(L_, -1), field, path + "[" + std::to_string(i) + "]", depth + 1, slot)) {
        lua_pop(L_, 1);
        return false;
      }
      lua_pop(L_, 1);
    }
    return true;
  }

  // One value of the field's type (an element of a list or map, or a singular field).
  bool element(int index, const FieldDescriptor* field, const std::string& path, int depth, json& out) {
    const int type = lua_type(L_, index);
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A time stamp is a message in the schema but a string in JSON, so it must not reach
        // message().
        if (devicejson::isTimestamp(field->message_type())) return text(index, path, "an RFC 3339 time", out);
        return message(index, field->message_type(), path, depth, out);
      case FieldDescriptor::CPPTYPE_STRING:
        return text(index, path, "a text", out);
      case FieldDescriptor::CPPTYPE_BOOL:
        if (type != LUA_TBOOLEAN) return fail(path, std::string("expected a boolean, got ") + typeName(index));
        out = lua_toboolean(L_, index) != 0;
        // The length of "false"; "true" is counted one byte too high.
        return charge(5);
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
        return integer(index, path, out);
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT:
        return number(index, path, out);
      case FieldDescriptor::CPPTYPE_ENUM:
        if (type == LUA_TSTRING) return text(index, path, "an enum name", out);
        return integer(index, path, out);
    }
    return fail(path, "unsupported field type");
  }

  bool text(int index, const std::string& path, std::string_view expected, json& out) {
    // lua_isstring would accept numbers as well; comparing the type keeps 5 from passing as "5".
    if (lua_type(L_, index) != LUA_TSTRING) {
      return fail(path, "expected " + std::string(expected) + ", got " + typeName(index));
    }
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L_, index, &length);
    bool utf8 = true;
    if (!chargeText(std::string_view(bytes, length), &utf8)) return utf8 ? false : fail(path, "not UTF-8 text");
    out = std::string(bytes, length);
    return true;
  }

  bool integer(int index, const std::string& path, json& out) {
    if (lua_type(L_, index) != LUA_TNUMBER) return fail(path, std::string("expected an integer, got ") + typeName(index));
    lua_Integer value = 0;
    // Floats without a fraction are taken too: 3.0 gives 3, while 2.5 is refused and named in the
    // error.
    if (lua_isinteger(L_, index)) {
      value = lua_tointeger(L_, index);
    } else if (!exactInteger(lua_tonumber(L_, index), &value)) {
      return fail(path, "expected an integer, got " + formatNumber(lua_tonumber(L_, index)));
    }
    out = static_cast<std::int64_t>(value);
    return charge(std::to_string(value).size());
  }

  bool number(int index, const std::string& path, json& out) {
    if (lua_type(L_, index) != LUA_TNUMBER) return fail(path, std::string("expected a number, got ") + typeName(index));
    if (lua_isinteger(L_, index)) {
      out = static_cast<std::int64_t>(lua_tointeger(L_, index));
      return charge(std::to_string(lua_tointeger(L_, index)).size());
    }
    const lua_Number value = lua_tonumber(L_, index);
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return fail(path, "expected a finite number, got " + formatNumber(value));
    out = value;
    return charge(formatNumber(value).size());
  }

  // A table, not nested too deeply, with room on the Lua stack for its traversal.
  bool table(int index, const std::string& path, int depth) {
    if (lua_type(L_, index) != LUA_TTABLE) return fail(path, std::string("expected a table, got ") + typeName(index));
    // lua_checkstack reports failure by its result instead of raising an error, so it can end in
    // the same message as the depth check.
    if (depth > bounds::kMaxAnswerDepth || !lua_checkstack(L_, 4)) return fail(path, "nested too deeply");
    return true;
  }

  // Counts a text as the device_json writer writes it (quoted, escaped);
  // false when it is not UTF-8 (*utf8 false) or would pass the bound.
  bool chargeText(std::string_view text, bool* utf8) {
    if (text.size() + 2 > maxBytes_ - size_) return exhausted();  // escaping only makes it longer: no need to look
    // The buffer is reused between texts to keep its capacity.
    scratch_.clear();
    if (!devicejson::appendJsonString(text, scratch_)) {
      *utf8 = false;
      return false;
    }
    // Charges the escaped length: the three characters a"b cost 6 bytes, with two quotes and a
    // backslash.
    return charge(scratch_.size());
  }

  // size_ never exceeds maxBytes_, so the subtraction cannot wrap, and comparing with the
  // remainder avoids overflow in a sum. With 90 of 100 used, 10 more fit and 11 do not.
  bool charge(std::size_t bytes) {
    if (bytes > maxBytes_ - size_) return exhausted();
    size_ += bytes;
    return true;
  }

  bool exhausted() {
    tooLarge_ = true;
    return false;
  }

  // The length of a message's device form when it is empty: the writer
  // always writes the fields without presence, so every message of the
  // answer costs at least that much.
  std::size_t emptyFormSize(const Descriptor* descriptor) {
    // Cached by descriptor, so a list of a thousand messages has its empty form written once.
    if (const auto found = emptySizes_.find(descriptor); found != emptySizes_.end()) return found->second;
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    const auto written = prototype != nullptr ? devicejson::writeJson(*prototype) : Result<std::string>(std::string());
    // Two bytes, for "{}", is the floor, also when there is no prototype or writing it fails.
    const std::size_t size = written ? std::max<std::size_t>(written->size(), 2) : 2;
    emptySizes_.emplace(descriptor, size);
    return size;
  }

  std::string typeName(int index) const {
    const int type = lua_type(L_, index);
    return (type == LUA_TNIL ? "" : "a ") + std::string(lua_typename(L_, type));
  }

  // A key as an error message shows it.
  std::string keyText(int index) const {
    switch (lua_type(L_, index)) {
      case LUA_TNUMBER:
        return lua_isinteger(L_, index) ? std::to_string(lua_tointeger(L_, index)) : formatNumber(lua_tonumber(L_, index));
      case LUA_TBOOLEAN:
        return lua_toboolean(L_, index) != 0 ? "true" : "false";
      case LUA_TSTRING: {
        std::size_t length = 0;
        const char* text = lua_tolstring(L_, index, &length);
        std::string quoted;
        if (!devicejson::appendJsonString(std::string_view(text, length), quoted)) return "(a text that is not UTF-8)";
        return quoted;
      }
      // Tables, functions and the like appear by type alone, as "(table)".
      default:
        return std::string("(") + lua_typename(L_, lua_type(L_, index)) + ")";
    }
  }

  bool fail(const std::string& path, std::string what) {
    error_ = path + ": " + std::move(what);
    return false;
  }

  lua_State* L_;
  std::size_t maxBytes_;
  std::size_t size_ = 0;
  bool tooLarge_ = false;
  std::string error_;
  std::string scratch_;
  std::unordered_map<const Descriptor*, std::size_t> emptySizes_;
};

}  // namespace

void pushJson(lua_State* L, const json& value) { pushValue(L, value, 0); }

std::variant<std::string, AnswerError> readAnswer(lua_State* L, int index, std::size_t maxBytes) {
  corvane::device::v1::DeviceConfig config;
  {
    // The block destroys the converter and the JSON tree before the answer is written, so the tree
    // and the final text are not held together.
    AnswerConverter converter(L, maxBytes);
    json value;
    if (!converter.message(lua_absindex(L, index), config.GetDescriptor(), "config", 0, value)) {
      return AnswerError{converter.tooLarge(), converter.error()};
    }
    if (auto status = devicejson::readJsonValue(value, config); !status) {
      return AnswerError{false, status.error().message()};
    }
  }
  auto answer = devicejson::writeJson(config);
  if (!answer) return AnswerError{false, answer.error().message()};
  // The converter counted the names and numbers as the script spelled them; the bound applies to
  // the written text, so that is measured again.
  if (answer->size() > maxBytes) return AnswerError{true, ""};
  return std::move(*answer);
}

}  // namespace corvane::devlambda
