#include "dev_lambda/sandbox.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_lambda/bounds.h"
#include "dev_lambda/lua_sandbox.h"
#include "dev_lambda/text_cap.h"
#include "lua_libs/lua_libs.h"

namespace corvane::devlambda {
namespace {

using State = Sandbox::State;

State& stateOf(lua_State* L) {
  void* state = nullptr;
  lua_getallocf(L, &state);
  return *static_cast<State*>(state);
}

// Counts every byte the interpreter holds and refuses to grow past the budget.
void* allocate(void* userData, void* block, std::size_t oldSize, std::size_t newSize) {
  auto& state = *static_cast<State*>(userData);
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
  State& state = stateOf(L);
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

// print: the arguments, as tostring gives them, joined by tabs, as one line
// of the runner's log, within the run's print bound: a line costs its text
// and bounds::kPrintLineCost; the line that does not fit is cut to what is
// left and marked, and later lines are dropped. Only what fits is copied.
int sandboxPrint(lua_State* L) {
  State& state = stateOf(L);
  const int count = lua_gettop(L);
  const std::size_t room = state.printLeft > bounds::kPrintLineCost ? state.printLeft - bounds::kPrintLineCost : 0;
  std::string line;
  bool cut = false;
  // Up to one byte more than fits, so that a cut can be seen and made at a UTF-8 boundary.
  const auto append = [&](const char* text, std::size_t length) {
    const std::size_t take = std::min(length, room + 1 - line.size());
    line.append(text, take);
    if (take < length) cut = true;
  };
  for (int i = 1; i <= count; ++i) {
    std::size_t length = 0;
    const char* text = luaL_tolstring(L, i, &length);
    if (!cut && !state.printCut) {
      if (i > 1) append("\t", 1);
      append(text, length);
    }
    lua_pop(L, 1);
  }
  if (state.printCut) return 0;
  if (line.size() + bounds::kPrintLineCost > state.printLeft) cut = true;
  if (cut) {
    line = std::string(utf8Prefix(line, room)) + printMarker(state.printBytes);
    state.printCut = true;
    state.printLeft = 0;
  } else {
    state.printLeft -= line.size() + bounds::kPrintLineCost;
  }
  if (state.print) state.print(line);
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

int openLibraries(lua_State* L) {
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

}  // namespace

Sandbox::Sandbox(SandboxSettings settings) {
  state_.memoryLimit = settings.memoryBytes;
  state_.instructionLimit = settings.instructions;
  state_.deadline = settings.deadline;
  state_.printBytes = settings.printBytes;
  state_.printLeft = settings.printBytes;
  state_.print = std::move(settings.print);
  L_ = lua_newstate(allocate, &state_);
}

Sandbox::~Sandbox() {
  if (L_ == nullptr) return;
  // lua_close runs the finalizers (__gc) a script left behind; they must not loop or allocate without limit.
  finish();
  lua_close(L_);
}

int Sandbox::open() {
  lua_pushcfunction(L_, openLibraries);
  const int status = lua_pcall(L_, 0, 0, 0);
  if (status == LUA_OK) lua_sethook(L_, countHook, LUA_MASKCOUNT, kInstructionStep);
  return status;
}

void Sandbox::finish() {
  state_.abort = Abort::Finished;
  state_.memoryLimit = std::numeric_limits<std::size_t>::max();
  lua_sethook(L_, countHook, LUA_MASKCOUNT, 1);
}

int messageHandler(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

}  // namespace corvane::devlambda
