// The Lua sandbox: the handler contract, the answer's JSON, the limits and
// what the sandbox leaves out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/device/v1/device_config.pb.h"
#include "dev_lambda/lua_sandbox.h"
#include "device_json/json_writer.h"

namespace corvane::devlambda {
namespace {

// The configuration of the events below, in the device form's JSON.
std::string configJson() {
  // The text comes from the device form's own writer, so lists that were never set still appear as
  // empty arrays. The instance, its service id and the port give the handlers below something to
  // read.
  corvane::device::v1::DeviceConfig config;
  config.set_agent_id("agent-1");
  auto* instance = config.add_service_instances();
  instance->set_id("si-1");
  instance->set_service_id("svc");
  (*instance->mutable_metadata())["port"] = "8080";
  return *devicejson::writeJson(config);
}

// Both parts are spliced in as they are, with no JSON escaping, so a device id must hold no quote
// or backslash. With "dev-7" the event ends in ,"deviceId":"dev-7"}.
std::string event(const std::string& deviceId = "dev-1") {
  return R"({"config":)" + configJson() + R"(,"deviceId":")" + deviceId + R"("})";
}

// Low enough that a runaway script ends quickly. 8 * 1024 * 1024 is the 8388608 that the memory
// messages below quote, and 1'000'000 is the count in the instruction messages. The minute of wall
// clock is there so that one of those two limits is reached first.
SandboxLimits smallLimits() {
  SandboxLimits limits;
  limits.memoryBytes = 8u * 1024u * 1024u;
  limits.instructions = 1'000'000;
  limits.wallClock = std::chrono::seconds(60);
  return limits;
}

// Runs one script in this process through runHandler. The strings are the caller's, so they live
// until the run has returned, even when they are temporaries. Without a deadline only the limits
// can stop the script.
Result<std::optional<std::string>> run(const std::string& script, SandboxLimits limits = smallLimits(),
                                       std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt,
                                       const std::string& eventJson = event()) {
  HandlerRun handlerRun;
  handlerRun.script = script;
  // Lua puts this name in front of its error positions, so the expected messages below read
  // "lambda t:1:" for the first line of a script.
  handlerRun.chunkName = "lambda t";
  handlerRun.eventJson = eventJson;
  handlerRun.limits = limits;
  handlerRun.deadline = deadline;
  return runHandler(handlerRun);
}

// Takes one event through the whole path: JSON to Lua tables, an edit by the handler, and the
// returned table back to device JSON.
TEST(LuaSandbox, AHandlerThatEditsTheConfigurationGivesItsJson) {
  // Pins the input first, so that a difference between this text and the answer below can only
  // stem from the handler or from reading its answer back.
  EXPECT_EQ(configJson(),
            R"({"id":"","agentId":"agent-1","subscriptions":[],"fileIds":[],"serviceInstances":[{"id":"si-1",)"
            R"("serviceId":"svc","planId":"","metadata":{"port":"8080"}}],"bundles":[],"systemdServices":[],)"
            R"("lambdas":[],"tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],"fileInfos":[],)"
            R"("luaModules":[],"endpoints":[]})");
  // Lua lists start at 1, so serviceInstances[1] is the instance si-1. The port is a text in the
  // metadata map and goes through tonumber, because an integer field refuses a text. The tag holds
  // the characters that JSON output may have to escape.
  const auto answer = run(R"lua(
    function handler(event)
      local config = event.config
      local instance = config.serviceInstances[1]
      instance.dashboardUrl = "http://" .. event.deviceId .. ".local:" .. instance.metadata.port .. "/"
      table.insert(config.endpoints, {
        id = "ep-" .. instance.id,
        name = "dashboard",
        ownerServiceInstanceId = instance.id,
        serviceInstanceId = instance.id,
        deviceId = event.deviceId,
        tcp = { port = tonumber(instance.metadata.port) },
        supportedProtocolSchemes = { "http" },
      })
      config.tags = { "a&b<c>" }
      return config
    end
  )lua");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer,
            R"({"id":"","agentId":"agent-1","subscriptions":[],"fileIds":[],"serviceInstances":[{"id":"si-1",)"
            R"("serviceId":"svc","planId":"","metadata":{"port":"8080"},"dashboardUrl":"http://dev-1.local:8080/"}],)"
            R"("bundles":[],"systemdServices":[],"lambdas":[],"tags":["a\u0026b\u003cc\u003e"],"lambdaTriggerTypes":[],)"
            R"("aptKeyFileIds":[],"aptSources":[],"fileInfos":[],"luaModules":[],"endpoints":[{"id":"ep-si-1",)"
            R"("name":"dashboard","ownerServiceInstanceId":"si-1","tcp":{"port":8080},"deviceId":"dev-1",)"
            R"("serviceInstanceId":"si-1","supportedProtocolSchemes":["http"]}]})");
}

// The returned Lua table is checked field by field against the DeviceConfig message. A case gives
// either the JSON of an accepted answer or the message of a refused one.
TEST(LuaSandbox, AnswersAreReadAgainstTheSchema) {
  struct Case {
    std::string name;
    std::string answer;  // the handler's return expression
    std::string json;    // the answer's JSON, or empty when an error is expected
    // Empty when the answer must be accepted. The loop below chooses its checks by this field and
    // not by json.
    std::string error;
  };
  // The lists of a configuration that sets none of them. It starts after agentId, so that a case
  // can put its own id and agentId in front and close the brace behind it.
  const std::string empty =
      R"("subscriptions":[],"fileIds":[],"serviceInstances":[],"bundles":[],"systemdServices":[],"lambdas":[],)"
      R"("tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],"fileInfos":[],"luaModules":[],)"
      R"("endpoints":[])";
  const std::string prefix = "lambda handler's answer is not a device configuration: ";
  // A Lua table does not say whether it is a list, a map or an object, so the field decides: {} is
  // a list for tags, a map for metadata and an object for the whole configuration. Both agentId
  // and agent_id are accepted as names. The number 1.5e3 has no fraction and passes as 1500, while
  // 1.5 is refused. Errors give the path with Lua's indices, as in config.endpoints[1].tcp.port,
  // so that a script's author can find the value.
  const std::vector<Case> cases = {
      {"empty table", "{}", R"({"id":"","agentId":"",)" + empty + "}", ""},
      {"empty tables as lists, maps and objects",
       R"({agent_id = "a", tags = {}, serviceInstances = {{id = "s", metadata = {}}}, bundles = {{name = "b", fileDeploys = {}}}})",
       R"({"id":"","agentId":"a","subscriptions":[],"fileIds":[],"serviceInstances":[{"id":"s","serviceId":"","planId":"",)"
       R"("metadata":{}}],"bundles":[{"name":"b","packageDependencies":[],"fileDeploys":{}}],"systemdServices":[],)"
       R"("lambdas":[],"tags":[],"lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],"fileInfos":[],)"
       R"("luaModules":[],"endpoints":[]})",
       ""},
      {"unknown members ignored", R"({agentId = "a", colour = function() end})",
       R"({"id":"","agentId":"a",)" + empty + "}", ""},
      {"integral float as integer", R"({subscriptions = {{captureIntervalMs = 1.5e3}}})",
       R"({"id":"","agentId":"","subscriptions":[{"id":"","metricFamilyRegex":"","captureIntervalMs":1500}],)"
       R"("fileIds":[],"serviceInstances":[],"bundles":[],"systemdServices":[],"lambdas":[],"tags":[],)"
       R"("lambdaTriggerTypes":[],"aptKeyFileIds":[],"aptSources":[],"fileInfos":[],"luaModules":[],"endpoints":[]})",
       ""},
      {"a string", R"("hello")", "",
       "lambda handler answered with a string value; expected a configuration table or nil"},
      {"a list with holes", R"({tags = {"a", nil, "c"}})", "",
       prefix + "config.tags: expected a list (a sequence 1..n), it has holes"},
      {"an object for a list", R"({tags = {x = "a"}})", "",
       prefix + R"(config.tags: expected a list (a sequence 1..n), found the key "x")"},
      {"a text for an integer", R"({endpoints = {{tcp = {port = "80"}}}})", "",
       prefix + "config.endpoints[1].tcp.port: expected an integer, got a string"},
      {"a fraction for an integer", R"({endpoints = {{tcp = {port = 1.5}}}})", "",
       prefix + "config.endpoints[1].tcp.port: expected an integer, got 1.5"},
      {"a number for a text", R"({agentId = 7})", "", prefix + "config.agentId: expected a text, got a number"},
      {"a list for the configuration", R"({"a"})", "", prefix + "config: an object's keys must be texts, found the key 1"},
      {"a table for a map value", R"({serviceInstances = {{metadata = {k = {}}}}})", "",
       prefix + R"(config.serviceInstances[1].metadata["k"]: expected a text, got a table)"},
      {"a boolean for a message", R"({endpoints = {{tcp = true}}})", "",
       prefix + "config.endpoints[1].tcp: expected a table, got a boolean"},
      {"a text that is not UTF-8", R"({agentId = "\xff"})", "", prefix + "config.agentId: not UTF-8 text"},
      // Which of the two names comes second depends on the table's order.
      {"a field named twice", R"({agentId = "a", agent_id = "b"})", "", prefix + "device JSON: duplicate field \"agent"},
      {"two members of a oneof", R"({endpoints = {{tcp = {port = 1}, udp = {port = 2}}}})", "",
       prefix + "device JSON: oneof corvane.device.v1.DeviceConfig.Endpoint.type is already set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's expression becomes the whole body of the handler, which ignores its event.
    const auto answer = run("function handler(event) return " + c.answer + " end");
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      ASSERT_TRUE(answer->has_value());
      EXPECT_EQ(**answer, c.json);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().toGrpcStatus().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      // Messages are compared in full, except for the duplicate field: there only as many bytes as
      // the expected text has, which stops after "agent, since the rest may be agentId or
      // agent_id. With npos substr gives the whole message.
      EXPECT_EQ(answer.error().message().substr(0, c.name == "a field named twice" ? c.error.size() : std::string::npos),
                c.error);
    }
  }
}

// An absent answer is a success without a value, which callers must tell apart from an error and
// from an empty configuration.
TEST(LuaSandbox, NilMeansNoChange) {
  // The second handler returns no value at all, which in Lua is not the same as returning nil;
  // both must give the same result.
  for (const char* script : {"function handler(event) return nil end", "function handler(event) end"}) {
    const auto answer = run(script);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_FALSE(answer->has_value());
  }
}

// Faults of the script or its event give INVALID_ARGUMENT, a used-up instruction or memory budget
// RESOURCE_EXHAUSTED, and a passed time limit DEADLINE_EXCEEDED. The message has to name the limit
// that was hit.
TEST(LuaSandbox, FailuresAndExhaustedLimitsGiveTheirStatus) {
  struct Case {
    std::string name;
    std::string script;
    grpc::StatusCode code;
    std::string message;
    // The cases are filled by position, so a case that sets a later field must also give those
    // before it: the two event cases repeat smallLimits() and std::nullopt to reach the event.
    SandboxLimits limits = smallLimits();
    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt;
    // The namespace is written out because the member has the same name as the function and would
    // hide it here.
    std::string event = devlambda::event();
  };
  // With the instruction count out of the way, a limit of 0 ms is the only one that the endless
  // loop can reach first.
  SandboxLimits noTime = smallLimits();
  noTime.instructions = std::numeric_limits<std::uint64_t>::max();
  noTime.wallClock = std::chrono::milliseconds(0);
  // For the cases that must end by memory or by the call's deadline: with the small count a loop
  // could run out of instructions before that.
  SandboxLimits unlimitedInstructions = smallLimits();
  unlimitedInstructions.instructions = std::numeric_limits<std::uint64_t>::max();
  const auto invalid = grpc::StatusCode::INVALID_ARGUMENT;
  const auto exhausted = grpc::StatusCode::RESOURCE_EXHAUSTED;
  const std::string loop = "function handler(event) while true do end end";
  // A limit must hold even when the script catches errors: a pcall around an endless loop does not
  // keep it alive, and a memory error raised again by the script still counts as exhausted memory,
  // not as a handler failure. A metatable with a __gc member is refused at setmetatable even when
  // its value is false, because a function could be put there later. The huge texts ask for 1 <<
  // 30 bytes, 128 times the budget. The deadline case starts with a deadline one second in the
  // past.
  const std::vector<Case> cases = {
      {"does not compile", "function handler(event) return end end", invalid,
       "lambda script does not compile: lambda t:1: <eof> expected near 'end'"},
      {"fails while loading", "error('at load')", invalid,
       "lambda script failed: lambda t:1: at load\nstack traceback:\n\t[C]: in function 'error'\n\tlambda t:1: in main "
       "chunk"},
      {"no handler", "local x = 1", invalid,
       "lambda script failed: the script defines no global function handler(event) (handler is nil)"},
      {"handler not a function", "handler = {}", invalid,
       "lambda script failed: the script defines no global function handler(event) (handler is table)"},
      {"handler raises", "function handler(event)\n  error('boom: ' .. event.deviceId)\nend", invalid,
       "lambda handler failed: lambda t:2: boom: dev-1\nstack traceback:\n\t[C]: in function 'error'\n\tlambda t:2: in "
       "function 'handler'"},
      {"handler raises a table", "function handler(event) error({}) end", invalid,
       "lambda handler failed: (error object is a table value)\nstack traceback:\n\t[C]: in function 'error'\n\tlambda "
       "t:1: in function 'handler'"},
      {"endless loop", loop, exhausted, "lambda exceeded its budget of 1000000 instructions"},
      {"endless loop that catches its errors",
       "function handler(event) while true do pcall(function() while true do end end) end end", exhausted,
       "lambda exceeded its budget of 1000000 instructions"},
      {"a finalizer", "function handler(event) setmetatable({}, {__gc = function() while true do end end}) end",
       invalid,
       "lambda handler failed: lambda t:1: finalizers (__gc) are not available in the lambda sandbox\nstack "
       "traceback:\n\t[C]: in function 'setmetatable'\n\tlambda t:1: in function 'handler'"},
      {"a finalizer set later", "local mt = {__gc = false} setmetatable({}, mt) mt.__gc = function() end", invalid,
       "lambda script failed: lambda t:1: finalizers (__gc) are not available in the lambda sandbox\nstack "
       "traceback:\n\t[C]: in function 'setmetatable'\n\tlambda t:1: in main chunk"},
      {"endless loop while loading", "while true do end", exhausted, "lambda exceeded its budget of 1000000 instructions"},
      {"unbounded allocation",
       "function handler(event) local t = {} while true do t[#t + 1] = ('x'):rep(1000) .. #t end end", exhausted,
       "lambda exceeded its memory budget of 8388608 bytes", unlimitedInstructions},
      {"one huge allocation", "function handler(event) return { agentId = ('x'):rep(1 << 30) } end", exhausted,
       "lambda exceeded its memory budget of 8388608 bytes"},
      {"memory error caught and raised again",
       "function handler(event) local ok, e = pcall(string.rep, 'x', 1 << 30) error(e, 0) end", exhausted,
       "lambda exceeded its memory budget of 8388608 bytes"},
      {"wall-clock limit", loop, grpc::StatusCode::DEADLINE_EXCEEDED, "lambda ran longer than its limit of 0 ms", noTime},
      {"call's deadline", loop, grpc::StatusCode::DEADLINE_EXCEEDED, "lambda did not finish before the call's deadline",
       unlimitedInstructions, std::chrono::system_clock::now() - std::chrono::seconds(1)},
      {"event not JSON", "function handler(event) end", invalid, "event_json is not JSON", smallLimits(), std::nullopt,
       "{\"config\":"},
      {"event not an object", "function handler(event) end", invalid, "event_json is not a JSON object", smallLimits(),
       std::nullopt, "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = run(c.script, c.limits, c.deadline, c.event);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().toGrpcStatus().error_code(), c.code);
    // Compared in full, stack traceback included, so a change in how Lua words its tracebacks
    // shows up here.
    EXPECT_EQ(answer.error().message(), c.message);
  }
}

// Evaluates one expression per case inside a handler and reads the outcome from the answer's first
// tag. A library or function that is left out reads as nil, so naming it gives "ok nil"; only
// using it raises an error.
TEST(LuaSandbox, OnlySafeLibrariesAreOffered) {
  struct Case {
    std::string expression;
    std::string result;  // "ok " or "error " and tostring of the value
  };
  const std::string notOffered = "module '%s' is not available in the lambda sandbox (require offers inspect, string, "
                                 "table, math and utf8)";
  const auto refused = [&](const std::string& name) {
    std::string text = notOffered;
    text.replace(text.find("%s"), 2, name);
    return "error lambda t:3: " + text;
  };
  // load reports a refusal by returning nil and a message instead of raising an error, hence "ok"
  // in front and select(2, ...) in the cases. The mode stays 't' even when the script asks for 'b'
  // or 'bt'.
  const std::string binary = "ok attempt to load a binary chunk (mode is 't')";
  // '\27' is the escape byte that starts a compiled Lua chunk, so that case is refused by its
  // first byte and its junk is not read as code. 86400 seconds are one day after the epoch, which
  // gives 1970-01-02 in UTC. In the last case 228 is ä, c3 a4 in UTF-8, followed by 2 and 7; the
  // literal is split because "\xa427" would be read as one hex escape.
  const std::vector<Case> cases = {
      {"io", "ok nil"},
      {"debug", "ok nil"},
      {"package", "ok nil"},
      {"coroutine", "ok nil"},
      {"dofile", "ok nil"},
      {"loadfile", "ok nil"},
      {"os.execute", "ok nil"},
      {"os.getenv", "ok nil"},
      {"os.remove", "ok nil"},
      {"os.exit", "ok nil"},
      {"io.open('/etc/passwd')", "error lambda t:3: attempt to index a nil value (global 'io')"},
      {"require('os')", refused("os")},
      {"require('io')", refused("io")},
      {"require('debug')", refused("debug")},
      {"require('redis')", refused("redis")},
      {"select(2, load(string.dump(function() return 1 end)))", binary},
      {"select(2, load(string.dump(function() return 1 end), 'chunk', 'b'))", binary},
      {"select(2, load('\\27Lua junk', 'chunk', 'bt'))", binary},
      {"load('return 6 * 7')()", "ok 42"},
      {"load('return x', 'chunk', 't', { x = 'env' })()", "ok env"},
      {"type(os.time())", "ok number"},
      {"type(os.clock())", "ok number"},
      {"os.date('!%Y-%m-%d', 86400)", "ok 1970-01-02"},
      {"require('string') == string and require('table') == table", "ok true"},
      {"require('inspect')({ 1, 2, name = 'x' })", "ok {\n  1,\n  2,\n  name = \"x\"\n}"},
      {"require('inspect') == require('inspect')", "ok true"},
      {"setmetatable({}, { __index = { a = 'meta' } }).a", "ok meta"},
      {"utf8.char(228) .. math.floor(2.5) .. ('%d'):format(7)", "ok \xc3\xa4" "27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // The inner pcall turns an error into a value, so that the handler itself succeeds and both
    // outcomes travel the same way. tostring is needed because tags accepts texts only.
    const auto answer = run("function handler(event)\n  local ok, value = pcall(function()\n    return " + c.expression +
                            "\n  end)\n  return { tags = { (ok and 'ok ' or 'error ') .. tostring(value) } }\nend");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_TRUE(answer->has_value());
    // Parsing undoes the JSON escapes, so results with quotes and line breaks, such as that of
    // inspect, can be compared as plain text.
    const auto json = nlohmann::json::parse(**answer);
    EXPECT_EQ(json["tags"][0].get<std::string>(), c.result);
  }
}

// Output printed while the script loads reaches the sink as well as output of the handler, in the
// order of the calls.
TEST(LuaSandbox, PrintGoesToTheRunnersSink) {
  std::vector<std::string> lines;
  HandlerRun handlerRun;
  handlerRun.script = "print('loading') function handler(event) print(event.deviceId, 42, nil, {} ~= nil) end";
  handlerRun.chunkName = "lambda t";
  const std::string eventJson = event("dev-7");
  handlerRun.eventJson = eventJson;
  handlerRun.limits = smallLimits();
  // The line is only a view, so its text is copied into the vector rather than kept by reference.
  handlerRun.print = [&](std::string_view line) { lines.emplace_back(line); };
  const auto answer = runHandler(handlerRun);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  // One call of print gives one line without a line break at its end. Its arguments are joined by
  // tabs, and a nil in the middle is printed instead of ending the list.
  EXPECT_EQ(lines, (std::vector<std::string>{"loading", "dev-7\t42\tnil\ttrue"}));
}

// Answers over their bound fail the run, while prints and error texts over theirs are cut and
// marked. The run's own result does not change because of a cut.
TEST(LuaSandbox, TheAnswerPrintsAndErrorTextsStayWithinTheirBounds) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<grpc::StatusCode> code;  // none: the run succeeds
    std::string message;
    std::vector<std::string> printed;
  };
  // Three different small bounds, so that a message quoting the wrong one would be noticed.
  SandboxLimits limits = smallLimits();
  limits.answerBytes = 6000;
  limits.printBytes = 200;
  limits.errorTextBytes = 50;
  const std::string answerOf = "function handler(event) return { agentId = string.rep('a', %d) } end";
  // Replaces %d in a copy, so the template can be used again. 5000 letters and the empty members
  // around them stay below 6000 bytes; with 6000 letters the text alone fills the bound and the
  // rest goes over it.
  const auto withCount = [&](int count) {
    std::string script = answerOf;
    return script.replace(script.find("%d"), 2, std::to_string(count));
  };
  // The tags case has 100 texts of 100 bytes, 10000 in all, against 6000. Empty prints cost 64
  // bytes each: three leave 200 - 192 = 8, too little for a fourth, so it becomes the mark alone
  // and the fifth is dropped. In the long error "lambda t:1: " takes 12 of the 50 bytes, and the
  // words "lambda handler failed: " do not count. The faulty answer's text is cut inside "found",
  // before the long key is reached.
  const std::vector<Case> cases = {
      {"an answer within its bound", withCount(5000), std::nullopt, "", {}},
      {"an answer over its bound", withCount(6000), grpc::StatusCode::RESOURCE_EXHAUSTED,
       "lambda t answered with more than 6000 bytes of device JSON", {}},
      {"the same text many times", "function handler(event) local t = {} for i = 1, 100 do t[i] = ('b'):rep(100) end "
       "return { tags = t } end",
       grpc::StatusCode::RESOURCE_EXHAUSTED, "lambda t answered with more than 6000 bytes of device JSON", {}},
      {"prints", "function handler(event) for i = 1, 5 do print(i, ('p'):rep(50)) end end", std::nullopt, "",
       // 200 bytes: the first line costs 52 + 64, the second gets 84 - 64 = 20 bytes of text.
       {"1\t" + std::string(50, 'p'), "2\t" + std::string(18, 'p') + " [print output of this run cut at 200 bytes]"}},
      {"an empty print still costs its line", "function handler(event) for i = 1, 5 do print() end end", std::nullopt,
       "", {"", "", "", " [print output of this run cut at 200 bytes]"}},
      {"a long error", "function handler(event) error(('e'):rep(1000)) end", grpc::StatusCode::INVALID_ARGUMENT,
       "lambda handler failed: lambda t:1: " + std::string(50 - 12, 'e') + " [error text cut at 50 bytes]", {}},
      {"a long key in a faulty answer", "function handler(event) return { tags = { [('k'):rep(1000)] = 1 } } end",
       grpc::StatusCode::INVALID_ARGUMENT,
       "lambda handler's answer is not a device configuration: " +
           std::string("config.tags: expected a list (a sequence 1..n), found the key").substr(0, 50) +
           " [error text cut at 50 bytes]",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    HandlerRun handlerRun;
    handlerRun.script = c.script;
    handlerRun.chunkName = "lambda t";
    const std::string eventJson = event();
    handlerRun.eventJson = eventJson;
    handlerRun.limits = limits;
    handlerRun.print = [&](std::string_view line) { lines.emplace_back(line); };
    const auto answer = runHandler(handlerRun);
    // A case without a code must succeed even though its prints were cut.
    if (c.code) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().toGrpcStatus().error_code(), *c.code);
      EXPECT_EQ(answer.error().message(), c.message);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error().message();
    }
    // Checked for failed runs too, which must have printed nothing.
    EXPECT_EQ(lines, c.printed);
  }
}

}  // namespace
}  // namespace corvane::devlambda
