#include "dev_lambda/lua_sandbox.h"

// The interpreter is Debian's C++ build of Lua (liblua5.4-c++): a Lua error
// unwinds as a C++ exception, so the C++ objects of the functions below that
// Lua calls are destroyed properly when a script or a limit raises an error.
#include <lua.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvane/device/v1/device_config.pb.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "lua_libs/lua_libs.h"

namespace corvane::devlambda {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using nlohmann::json;

constexpr int kMaxEventDepth = 200;

// Why Lua code may no longer run: a limit was hit, or the handler has
// finished (finalizers the script left must not run code afterwards).
enum class Abort { None, Instructions, Deadline, Finished };

// The integer equal to `number`, when there is one.
bool exactInteger(double number, lua_Integer* integer) {
  constexpr double kBound = 9223372036854775808.0;  // 2^63
  if (!(number >= -kBound && number < kBound)) return false;
  *integer = static_cast<lua_Integer>(number);
  return static_cast<double>(*integer) == number;
}

// What one run counts and the limits it enforces; the allocator's user data.
struct RunState {
  std::size_t used = 0;
  std::size_t memoryLimit = 0;
  bool memoryRefused = false;
  std::uint64_t instructions = 0;
  std::uint64_t instructionLimit = 0;
  std::chrono::steady_clock::time_point deadline;
  Abort abort = Abort::None;
  const std::function<void(std::string_view)>* print = nullptr;
};

RunState& stateOf(lua_State* L) {
  void* state = nullptr;
  lua_getallocf(L, &state);
  return *static_cast<RunState*>(state);
}

// Counts every byte the interpreter holds and refuses to grow past the budget.
void* allocate(void* userData, void* block, std::size_t oldSize, std::size_t newSize) {
  auto& state = *static_cast<RunState*>(userData);
  const std::size_t old = block != nullptr ? oldSize : 0;  // for a new block oldSize tells its type
  if (newSize == 0) {
    std::free(block);
    state.used -= old;
    return nullptr;
  }
  if (newSize > old && newSize - old > state.memoryLimit - state.used) {
    state.memoryRefused = true;
    return nullptr;
  }
  void* grown = std::realloc(block, newSize);
  if (grown == nullptr) return nullptr;
  state.used = state.used - old + newSize;
  return grown;
}

// Runs every kInstructionStep instructions. Once a limit is hit it fires at
// every instruction, so that a script that catches the error with pcall
// cannot go on: the error reaches the top whatever the script does.
void countHook(lua_State* L, lua_Debug*) {
  RunState& state = stateOf(L);
  if (state.abort == Abort::None) {
    state.instructions += kInstructionStep;
    if (state.instructions > state.instructionLimit) {
      state.abort = Abort::Instructions;
    } else if (std::chrono::steady_clock::now() >= state.deadline) {
      state.abort = Abort::Deadline;
    }
  }
  switch (state.abort) {
    case Abort::None: return;
    case Abort::Instructions: break;
    case Abort::Deadline: break;
    case Abort::Finished:
      luaL_error(L, "the lambda has finished");
      return;
  }
  lua_sethook(L, countHook, LUA_MASKCOUNT, 1);
  luaL_error(L, state.abort == Abort::Instructions ? "instruction budget exhausted" : "deadline passed");
}

// The message handler of protected calls into the script: the error with a traceback.
int traceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

// print: the arguments, as tostring gives them, joined by tabs, as one line of the runner's log.
int sandboxPrint(lua_State* L) {
  const int count = lua_gettop(L);
  std::string line;
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    const char* text = luaL_tolstring(L, i, &length);
    if (i > 1) line += '\t';
    line.append(text, length);
    lua_pop(L, 1);
  }
  const RunState& state = stateOf(L);
  if (state.print != nullptr && *state.print) (*state.print)(line);
  return 0;
}

// load(chunk [, chunkname [, mode [, env]]]) with the mode always "t": binary chunks are refused.
int textOnlyLoad(lua_State* L) {
  const bool hasEnv = lua_gettop(L) >= 4;  // an env given as nil differs from none
  lua_settop(L, 4);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_pushliteral(L, "t");
  if (hasEnv) lua_pushvalue(L, 4);
  lua_call(L, hasEnv ? 4 : 3, LUA_MULTRET);
  return lua_gettop(L) - 4;
}

// setmetatable without finalizers: the interpreter runs __gc metamethods with
// hooks off, so a finalizer could loop beyond every limit. A table is marked
// for finalization only when its metatable has __gc as it is set, so refusing
// such metatables here keeps finalizers out altogether.
int noFinalizerSetmetatable(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "finalizers (__gc) are not available in the lambda sandbox");
    lua_pop(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// require(name): the libraries opened in the sandbox by name, and the embedded inspect module.
int sandboxRequire(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  if (lua_getfield(L, -1, name) != LUA_TNIL) return 1;
  lua_pop(L, 1);
  if (std::strcmp(name, "inspect") != 0) {
    return luaL_error(L, "module '%s' is not available in the lambda sandbox (require offers inspect, string, table, "
                         "math and utf8)",
                      name);
  }
  const std::string_view source = lua_libs::inspectLua();
  if (luaL_loadbufferx(L, source.data(), source.size(), "=inspect", "t") != LUA_OK) return lua_error(L);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, name);
  return 1;
}

int openSandbox(lua_State* L) {
  const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},      {LUA_STRLIBNAME, luaopen_string},
                                {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
                                {LUA_UTF8LIBNAME, luaopen_utf8}};
  for (const auto& library : libraries) {
    luaL_requiref(L, library.name, library.func, 1);
    lua_pop(L, 1);
  }
  // os with its clock and calendar functions only; not registered, so require("os") stays refused.
  lua_pushcfunction(L, luaopen_os);
  lua_call(L, 0, 1);
  lua_createtable(L, 0, 3);
  for (const char* name : {"time", "clock", "date"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, "os");
  lua_pop(L, 1);

  lua_pushnil(L);
  lua_setglobal(L, "dofile");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  lua_getglobal(L, "load");
  lua_pushcclosure(L, textOnlyLoad, 1);
  lua_setglobal(L, "load");
  lua_getglobal(L, "setmetatable");
  lua_pushcclosure(L, noFinalizerSetmetatable, 1);
  lua_setglobal(L, "setmetatable");
  lua_pushcfunction(L, sandboxPrint);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, sandboxRequire);
  lua_setglobal(L, "require");
  return 0;
}

// Pushes a JSON value as Lua values: objects as tables with string keys
// (null members left out), arrays as sequences, numbers without fraction as
// integers.
void pushJson(lua_State* L, const json& value, int depth) {
  if (depth > kMaxEventDepth) luaL_error(L, "the event is nested deeper than %d levels", kMaxEventDepth);
  luaL_checkstack(L, 3, "the event is nested too deeply");
  switch (value.type()) {
    case json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>() ? 1 : 0);
      return;
    case json::value_t::number_integer:
      lua_pushinteger(L, value.get<std::int64_t>());
      return;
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
        pushJson(L, element, depth + 1);
        lua_rawseti(L, -2, ++index);
      }
      return;
    }
    case json::value_t::object:
      lua_createtable(L, 0, static_cast<int>(value.size()));
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null()) continue;
        lua_pushlstring(L, it.key().data(), it.key().size());
        pushJson(L, *it, depth + 1);
        lua_rawset(L, -3);
      }
      return;
    default:
      lua_pushnil(L);
      return;
  }
}

// Protected: given the event (light user data), pushes the handler and the event table.
int prepareCall(lua_State* L) {
  const auto* event = static_cast<const json*>(lua_touserdata(L, 1));
  lua_pushglobaltable(L);
  lua_pushliteral(L, "handler");
  lua_rawget(L, -2);  // raw: a metatable the script put on _G is not consulted
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    return luaL_error(L, "the script defines no global function handler(event) (handler is %s)", luaL_typename(L, -1));
  }
  pushJson(L, *event, 0);
  return 2;
}

// Writes the handler's answer as JSON, guided by the device-form schema so
// that every table becomes the array or object its field needs.
class AnswerEncoder {
 public:
  explicit AnswerEncoder(lua_State* L) : L_(L) {}

  bool message(int index, const Descriptor* descriptor, const std::string& path) {
    if (lua_type(L_, index) != LUA_TTABLE) return fail(path, std::string("expected a table, got ") + typeName(index));
    if (!lua_checkstack(L_, 4)) return fail(path, "nested too deeply");
    out_ += '{';
    bool first = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      if (lua_type(L_, -2) != LUA_TSTRING) {
        const std::string key = keyText(-2);
        lua_pop(L_, 2);
        return fail(path, "an object's keys must be texts, found the key " + key);
      }
      std::size_t length = 0;
      const char* text = lua_tolstring(L_, -2, &length);
      const std::string key(text, length);
      const FieldDescriptor* field = findField(descriptor, key);
      if (field == nullptr) {  // a member the schema does not define: left out, as the reader would ignore it
        lua_pop(L_, 1);
        continue;
      }
      if (!first) out_ += ',';
      first = false;
      devicejson::appendJsonString(key, out_);
      out_ += ':';
      if (!fieldValue(lua_absindex(L_, -1), field, path + "." + key)) {
        lua_pop(L_, 2);
        return false;
      }
      lua_pop(L_, 1);
    }
    out_ += '}';
    return true;
  }

  const std::string& out() const { return out_; }
  const std::string& error() const { return error_; }

 private:
  static const FieldDescriptor* findField(const Descriptor* descriptor, const std::string& key) {
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->json_name() == key || field->name() == key) return field;
    }
    return nullptr;
  }

  bool fieldValue(int index, const FieldDescriptor* field, const std::string& path) {
    if (field->is_map()) return map(index, field, path);
    if (field->is_repeated()) return list(index, field, path);
    return element(index, field, path);
  }

  bool map(int index, const FieldDescriptor* field, const std::string& path) {
    if (lua_type(L_, index) != LUA_TTABLE) return fail(path, std::string("expected a table, got ") + typeName(index));
    if (!lua_checkstack(L_, 4)) return fail(path, "nested too deeply");
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    const bool textKeys = keyField->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    out_ += '{';
    bool first = true;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      std::string key;
      if (lua_type(L_, -2) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L_, -2, &length);
        key.assign(text, length);
      } else if (!textKeys && lua_isinteger(L_, -2)) {
        key = std::to_string(lua_tointeger(L_, -2));
      } else {
        key = keyText(-2);
        lua_pop(L_, 2);
        return fail(path, std::string("a map's keys must be ") + (textKeys ? "texts" : "integers") + ", found the key " +
                              key);
      }
      if (!first) out_ += ',';
      first = false;
      if (!devicejson::appendJsonString(key, out_)) {
        lua_pop(L_, 2);
        return fail(path, "a key is not UTF-8 text");
      }
      out_ += ':';
      if (!element(lua_absindex(L_, -1), valueField, path + "[" + json(key).dump() + "]")) {
        lua_pop(L_, 2);
        return false;
      }
      lua_pop(L_, 1);
    }
    out_ += '}';
    return true;
  }

  bool list(int index, const FieldDescriptor* field, const std::string& path) {
    if (lua_type(L_, index) != LUA_TTABLE) return fail(path, std::string("expected a table, got ") + typeName(index));
    if (!lua_checkstack(L_, 4)) return fail(path, "nested too deeply");
    // A sequence: the keys are exactly 1..n.
    lua_Integer count = 0;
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
    out_ += '[';
    for (lua_Integer i = 1; i <= count; ++i) {
      if (i > 1) out_ += ',';
      lua_rawgeti(L_, index, i);
      if (!element(lua_absindex(L_, -1), field, path + "[" + std::to_string(i) + "]")) {
        lua_pop(L_, 1);
        return false;
      }
      lua_pop(L_, 1);
    }
    out_ += ']';
    return true;
  }

  // One value of the field's type (an element of a list or map, or a singular field).
  bool element(int index, const FieldDescriptor* field, const std::string& path) {
    const int type = lua_type(L_, index);
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (field->message_type()->full_name() == "google.protobuf.Timestamp") return text(index, path, "an RFC 3339 time");
        return message(index, field->message_type(), path);
      case FieldDescriptor::CPPTYPE_STRING:
        return text(index, path, "a text");
      case FieldDescriptor::CPPTYPE_BOOL:
        if (type != LUA_TBOOLEAN) return fail(path, std::string("expected a boolean, got ") + typeName(index));
        out_ += lua_toboolean(L_, index) != 0 ? "true" : "false";
        return true;
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
        return integer(index, path);
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT:
        return number(index, path);
      case FieldDescriptor::CPPTYPE_ENUM:
        if (type == LUA_TSTRING) return text(index, path, "an enum name");
        return integer(index, path);
    }
    return fail(path, "unsupported field type");
  }

  bool text(int index, const std::string& path, std::string_view expected) {
    if (lua_type(L_, index) != LUA_TSTRING) {
      return fail(path, "expected " + std::string(expected) + ", got " + typeName(index));
    }
    std::size_t length = 0;
    const char* bytes = lua_tolstring(L_, index, &length);
    if (!devicejson::appendJsonString(std::string_view(bytes, length), out_)) return fail(path, "not UTF-8 text");
    return true;
  }

  bool integer(int index, const std::string& path) {
    if (lua_type(L_, index) != LUA_TNUMBER) return fail(path, std::string("expected an integer, got ") + typeName(index));
    lua_Integer value = 0;
    if (lua_isinteger(L_, index)) {
      value = lua_tointeger(L_, index);
    } else if (!exactInteger(lua_tonumber(L_, index), &value)) {
      return fail(path, "expected an integer, got " + formatNumber(lua_tonumber(L_, index)));
    }
    out_ += std::to_string(value);
    return true;
  }

  bool number(int index, const std::string& path) {
    if (lua_type(L_, index) != LUA_TNUMBER) return fail(path, std::string("expected a number, got ") + typeName(index));
    if (lua_isinteger(L_, index)) {
      out_ += std::to_string(lua_tointeger(L_, index));
      return true;
    }
    const lua_Number value = lua_tonumber(L_, index);
    if (!std::isfinite(value)) return fail(path, "expected a finite number, got " + formatNumber(value));
    out_ += formatNumber(value);
    return true;
  }

  static std::string formatNumber(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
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
      default:
        return std::string("(") + lua_typename(L_, lua_type(L_, index)) + ")";
    }
  }

  bool fail(const std::string& path, std::string what) {
    error_ = path + ": " + std::move(what);
    return false;
  }

  lua_State* L_;
  std::string out_;
  std::string error_;
};

struct EncodeJob {
  AnswerEncoder* encoder;
  bool ok = false;
};

// Protected: encodes the table at index 1 with the encoder given as light user data.
int encodeAnswer(lua_State* L) {
  auto* job = static_cast<EncodeJob*>(lua_touserdata(L, 2));
  job->ok = job->encoder->message(1, corvane::device::v1::DeviceConfig::descriptor(), "config");
  return 0;
}

// Stops any Lua code before closing: lua_close runs the finalizers (__gc) a
// script left behind, and they must not loop or allocate without limit.
void stopLuaCode(lua_State* L) {
  stateOf(L).abort = Abort::Finished;
  lua_sethook(L, countHook, LUA_MASKCOUNT, 1);
}

struct StateCloser {
  void operator()(lua_State* L) const {
    stopLuaCode(L);
    lua_close(L);
  }
};

std::string errorText(lua_State* L) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text != nullptr ? std::string(text, length) : std::string("(error object is not a string)");
}

}  // namespace

Result<std::optional<std::string>> runHandler(const HandlerRun& run) {
  using Answer = std::optional<std::string>;
  const json event = json::parse(run.eventJson, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, "event_json is not JSON");
  if (!event.is_object()) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, "event_json is not a JSON object");

  RunState state;
  state.memoryLimit = run.limits.memoryBytes;
  state.instructionLimit = run.limits.instructions;
  state.print = &run.print;
  const auto now = std::chrono::steady_clock::now();
  state.deadline = now + run.limits.wallClock;
  bool callDeadlineFirst = false;
  if (run.deadline) {
    const auto left = *run.deadline - std::chrono::system_clock::now();
    if (left < std::chrono::duration_cast<std::chrono::system_clock::duration>(run.limits.wallClock)) {
      state.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
      callDeadlineFirst = true;
    }
  }

  const auto memoryExhausted = [&] {
    return Error::local(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "lambda exceeded its memory budget of " + std::to_string(run.limits.memoryBytes) + " bytes");
  };
  std::unique_ptr<lua_State, StateCloser> interpreter(lua_newstate(allocate, &state));
  if (!interpreter) return memoryExhausted();
  lua_State* L = interpreter.get();

  // Classifies a failed protected call; its error object is on top of the stack.
  const auto failure = [&](int status, std::string_view what) -> Error {
    if (state.abort == Abort::Instructions) {
      return Error::local(grpc::StatusCode::RESOURCE_EXHAUSTED, "lambda exceeded its budget of " +
                                                                    std::to_string(run.limits.instructions) +
                                                                    " instructions");
    }
    if (state.abort == Abort::Deadline) {
      return Error::local(grpc::StatusCode::DEADLINE_EXCEEDED,
                          callDeadlineFirst ? std::string("lambda did not finish before the call's deadline")
                                            : "lambda ran longer than its limit of " +
                                                  std::to_string(run.limits.wallClock.count()) + " ms");
    }
    const std::string text = errorText(L);
    if (status == LUA_ERRMEM ||
        (state.memoryRefused && (status == LUA_ERRERR || text.find("not enough memory") != std::string::npos))) {
      return memoryExhausted();
    }
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT, std::string(what) + ": " + text);
  };

  lua_pushcfunction(L, openSandbox);
  if (const int status = lua_pcall(L, 0, 0, 0); status != LUA_OK) return failure(status, "cannot open the sandbox");

  lua_pushcfunction(L, traceback);  // index 1: the message handler of the calls below
  lua_sethook(L, countHook, LUA_MASKCOUNT, kInstructionStep);

  const std::string chunkName = "=" + std::string(run.chunkName);
  if (const int status = luaL_loadbufferx(L, run.script.data(), run.script.size(), chunkName.c_str(), "t");
      status != LUA_OK) {
    return failure(status, "lambda script does not compile");
  }
  if (const int status = lua_pcall(L, 0, 0, 1); status != LUA_OK) return failure(status, "lambda script failed");

  lua_pushcfunction(L, prepareCall);
  lua_pushlightuserdata(L, const_cast<json*>(&event));
  if (const int status = lua_pcall(L, 1, 2, 0); status != LUA_OK) return failure(status, "lambda script failed");
  if (const int status = lua_pcall(L, 1, 1, 1); status != LUA_OK) return failure(status, "lambda handler failed");

  // The handler is done: what follows runs no Lua code (not even finalizers) and needs no memory limit.
  stopLuaCode(L);
  state.memoryLimit = std::numeric_limits<std::size_t>::max();
  const int answerType = lua_type(L, -1);
  if (answerType == LUA_TNIL) return Answer();
  if (answerType != LUA_TTABLE) {
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT,
                        std::string("lambda handler answered with a ") + lua_typename(L, answerType) +
                            " value; expected a configuration table or nil");
  }

  AnswerEncoder encoder(L);
  EncodeJob job{&encoder};
  lua_pushcfunction(L, encodeAnswer);
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &job);
  if (const int status = lua_pcall(L, 2, 0, 0); status != LUA_OK) return failure(status, "cannot read the answer");
  const std::string prefix = "lambda handler's answer is not a device configuration: ";
  if (!job.ok) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, prefix + encoder.error());

  corvane::device::v1::DeviceConfig config;
  if (auto status = devicejson::readJson(encoder.out(), config); !status) {
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT, prefix + status.error().message());
  }
  auto answer = devicejson::writeJson(config);
  if (!answer) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, prefix + answer.error().message());
  return Answer(std::move(*answer));
}

}  // namespace corvane::devlambda
