// The run of one handler in the calling process (runHandler of
// lua_sandbox.h): the event parsed, the sandbox opened, the script and its
// handler called, the answer read, every failure given its status.
#include <new>
#include <nlohmann/json.hpp>

#include "dev_lambda/lua_sandbox.h"
#include "dev_lambda/lua_values.h"
#include "dev_lambda/sandbox.h"
#include "dev_lambda/text_cap.h"

namespace corvane::devlambda {
namespace {

using nlohmann::json;

// Protected: given the event (light user data), pushes the handler and the event table.
int prepareCall(lua_State* L) {
  const auto* event = static_cast<const json*>(lua_touserdata(L, 1));
  lua_pushglobaltable(L);
  lua_pushliteral(L, "handler");
  lua_rawget(L, -2);  // raw: a metatable the script put on _G is not consulted
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    return luaL_error(L, "the script defines no global function handler(event) (handler is %s)", luaL_typename(L, -1));
  }
  pushJson(L, *event);
  return 2;
}

struct AnswerJob {
  std::size_t maxBytes = 0;
  std::variant<std::string, AnswerError> result;
  bool outOfMemory = false;
};

// Protected: reads the table at index 1 as the answer, for the job given as light user data.
int readAnswerProtected(lua_State* L) {
  auto* job = static_cast<AnswerJob*>(lua_touserdata(L, 2));
  // The interpreter turns any C++ exception into an error without a message, so memory
  // running out outside the interpreter is caught here, where it can be told apart.
  try {
    job->result = readAnswer(L, 1, job->maxBytes);
  } catch (const std::bad_alloc&) {
    job->outOfMemory = true;
  }
  return 0;
}

// The error object on top of the stack as text, cut at maxBytes without copying more.
std::string errorText(lua_State* L, std::size_t maxBytes) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  if (text == nullptr) return "(error object is not a string)";
  return capErrorText(std::string_view(text, length), maxBytes);
}

// The sandbox's bounds for this run: its limits, and the earlier of the
// wall-clock limit and the call's deadline. `callDeadlineFirst` tells which.
SandboxSettings sandboxSettings(const HandlerRun& run, bool& callDeadlineFirst) {
  const SandboxLimits& limits = run.limits;
  const auto now = std::chrono::steady_clock::now();
  SandboxSettings settings;
  settings.memoryBytes = limits.memoryBytes;
  settings.instructions = limits.instructions;
  settings.deadline = now + limits.wallClock;
  settings.printBytes = limits.printBytes;
  settings.print = run.print;
  callDeadlineFirst = false;
  if (run.deadline) {
    const auto left = *run.deadline - std::chrono::system_clock::now();
    if (left < std::chrono::duration_cast<std::chrono::system_clock::duration>(limits.wallClock)) {
      settings.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
      callDeadlineFirst = true;
    }
  }
  return settings;
}

// The statuses a run fails with, from what stopped it.
class RunFailures {
 public:
  RunFailures(const Sandbox& sandbox, const SandboxLimits& limits, bool callDeadlineFirst)
      : sandbox_(sandbox), limits_(limits), callDeadlineFirst_(callDeadlineFirst) {}

  Error memoryExhausted() const {
    return Error::local(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "lambda exceeded its memory budget of " + std::to_string(limits_.memoryBytes) + " bytes");
  }

  // Classifies a failed protected call; its error object is on top of the stack.
  Error of(int status, std::string_view what) const {
    if (sandbox_.abort() == Abort::Instructions) {
      return Error::local(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "lambda exceeded its budget of " + std::to_string(limits_.instructions) + " instructions");
    }
    if (sandbox_.abort() == Abort::Deadline) {
      return Error::local(grpc::StatusCode::DEADLINE_EXCEEDED,
                          callDeadlineFirst_ ? std::string("lambda did not finish before the call's deadline")
                                             : "lambda ran longer than its limit of " +
                                                   std::to_string(limits_.wallClock.count()) + " ms");
    }
    const std::string text = errorText(sandbox_.lua(), limits_.errorTextBytes);
    if (status == LUA_ERRMEM ||
        (sandbox_.memoryRefused() && (status == LUA_ERRERR || text.find("not enough memory") != std::string::npos))) {
      return memoryExhausted();
    }
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT, std::string(what) + ": " + text);
  }

 private:
  const Sandbox& sandbox_;
  const SandboxLimits& limits_;
  bool callDeadlineFirst_;
};

// Opens the sandbox, runs the script, then calls its handler with the event:
// the handler's answer is left on top of the stack.
Status callHandler(Sandbox& sandbox, const HandlerRun& run, const json& event, const RunFailures& failures) {
  lua_State* L = sandbox.lua();
  if (const int status = sandbox.open(); status != LUA_OK) return failures.of(status, "cannot open the sandbox");
  lua_pushcfunction(L, messageHandler);  // index 1: the message handler of the calls below

  const std::string chunkName = "=" + std::string(run.chunkName);
  if (const int status = luaL_loadbufferx(L, run.script.data(), run.script.size(), chunkName.c_str(), "t");
      status != LUA_OK) {
    return failures.of(status, "lambda script does not compile");
  }
  if (const int status = lua_pcall(L, 0, 0, 1); status != LUA_OK) return failures.of(status, "lambda script failed");

  lua_pushcfunction(L, prepareCall);
  lua_pushlightuserdata(L, const_cast<json*>(&event));
  if (const int status = lua_pcall(L, 1, 2, 0); status != LUA_OK) return failures.of(status, "lambda script failed");
  if (const int status = lua_pcall(L, 1, 1, 1); status != LUA_OK) return failures.of(status, "lambda handler failed");
  return {};
}

// The handler's answer on top of the stack, read as device-form JSON; none
// for nil. Runs no Lua code.
Result<std::optional<std::string>> readHandlerAnswer(lua_State* L, const HandlerRun& run,
                                                     const RunFailures& failures) {
  using Answer = std::optional<std::string>;
  const SandboxLimits& limits = run.limits;
  const int answerType = lua_type(L, -1);
  if (answerType == LUA_TNIL) return Answer();
  if (answerType != LUA_TTABLE) {
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT,
                        std::string("lambda handler answered with a ") + lua_typename(L, answerType) +
                            " value; expected a configuration table or nil");
  }

  AnswerJob job;
  job.maxBytes = limits.answerBytes;
  lua_pushcfunction(L, readAnswerProtected);
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &job);
  if (const int status = lua_pcall(L, 2, 0, 0); status != LUA_OK) return failures.of(status, "cannot read the answer");
  if (job.outOfMemory) return failures.memoryExhausted();
  if (auto* refused = std::get_if<AnswerError>(&job.result)) {
    if (refused->tooLarge) {
      return Error::local(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          std::string(run.chunkName) + " answered with more than " +
                              std::to_string(limits.answerBytes) + " bytes of device JSON");
    }
    return Error::local(grpc::StatusCode::INVALID_ARGUMENT,
                        "lambda handler's answer is not a device configuration: " +
                            capErrorText(refused->text, limits.errorTextBytes));
  }
  return Answer(std::move(std::get<std::string>(job.result)));
}

}  // namespace

Result<std::optional<std::string>> runHandler(const HandlerRun& run) {
  const json event = json::parse(run.eventJson, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, "event_json is not JSON");
  if (!event.is_object()) return Error::local(grpc::StatusCode::INVALID_ARGUMENT, "event_json is not a JSON object");

  bool callDeadlineFirst = false;
  Sandbox sandbox(sandboxSettings(run, callDeadlineFirst));
  const RunFailures failures(sandbox, run.limits, callDeadlineFirst);
  if (sandbox.lua() == nullptr) return failures.memoryExhausted();

  if (Status called = callHandler(sandbox, run, event, failures); !called.ok()) return called.error();
  // The handler is done: what follows runs no Lua code (not even finalizers); the answer's bound holds its memory.
  sandbox.finish();
  return readHandlerAnswer(sandbox.lua(), run, failures);
}

}  // namespace corvane::devlambda
