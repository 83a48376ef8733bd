#pragma once

// The interpreter is Debian's C++ build of Lua (liblua5.4-c++): a Lua error
// unwinds as a C++ exception, so the C++ objects of the functions that Lua
// calls are destroyed properly when a script or a limit raises an error.
#include <lua.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

// The sandbox: one fresh Lua interpreter with the restricted library and the
// in-interpreter limits (memory counted by its allocator, instructions and
// the deadline checked by a count hook, print output bounded). The handler
// contract and the list of what the sandbox offers are in lua_sandbox.h.
namespace corvane::devlambda {

// Why Lua code may no longer run: a limit was hit, or the handler has
// finished (finalizers the script left must not run code afterwards).
enum class Abort { None, Instructions, Deadline, Finished };

struct SandboxSettings {
  std::size_t memoryBytes = 0;
  std::uint64_t instructions = 0;
  std::chrono::steady_clock::time_point deadline;
  std::size_t printBytes = 0;
  // Receives each line the script prints (cut to the print bound); may be empty.
  std::function<void(std::string_view)> print;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxSettings settings);
  ~Sandbox();  // closes the interpreter without running any more Lua code

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The interpreter; null when it could not be made within the memory budget.
  lua_State* lua() const { return L_; }

  // Opens the restricted library, then turns on the count hook. Gives a Lua
  // status; on failure the error object is on top of the stack.
  int open();

  Abort abort() const { return state_.abort; }
  // Whether the allocator refused memory for the budget's sake.
  bool memoryRefused() const { return state_.memoryRefused; }

  // The handler is done: no Lua code runs from now on (finalizers
  // included), and the memory budget no longer applies.
  void finish();

  // What one run counts and the limits it enforces; the allocator's user data.
  struct State {
    std::size_t used = 0;
    std::size_t memoryLimit = 0;
    bool memoryRefused = false;
    std::uint64_t instructions = 0;
    std::uint64_t instructionLimit = 0;
    std::chrono::steady_clock::time_point deadline;
    Abort abort = Abort::None;
    std::size_t printBytes = 0;
    std::size_t printLeft = 0;
    bool printCut = false;
    std::function<void(std::string_view)> print;
  };

 private:
  State state_;
  lua_State* L_ = nullptr;
};

// The message handler of protected calls into the script: the error with a traceback.
int messageHandler(lua_State* L);

}  // namespace corvane::devlambda
