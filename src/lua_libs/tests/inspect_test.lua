-- Exact output of inspect for every kind of value and every option.

local check = require("check")
local inspect = require("inspect")

-- Values that need statements to build (cycles, shared tables) are given as
-- built(function() ... return value end).
local Builder = {}
local function built(fn)
  return setmetatable({ build = fn }, Builder)
end

-- Each case: a name, the value, the options, and the exact text expected.
local cases = {
  -- Scalars
  { "nil", nil, nil, "nil" },
  { "true", true, nil, "true" },
  { "false", false, nil, "false" },
  { "integer", 42, nil, "42" },
  { "negative integer", -7, nil, "-7" },
  { "largest integer", math.maxinteger, nil, "9223372036854775807" },
  { "smallest integer", math.mininteger, nil, "math.mininteger" },
  { "integral float", 3.0, nil, "3.0" },
  { "negative zero", -0.0, nil, "-0.0" },
  { "short fraction", 0.1, nil, "0.1" },
  { "fraction needing 16 digits", 1 / 3, nil, "0.3333333333333333" },
  { "fraction needing 17 digits", 0.1 + 0.2, nil, "0.30000000000000004" },
  { "large float", 1e300, nil, "1e+300" },
  { "small float", -2.5e-300, nil, "-2.5e-300" },
  { "float 2^53", 2 ^ 53, nil, "9007199254740992.0" },
  { "infinity", math.huge, nil, "math.huge" },
  { "minus infinity", -math.huge, nil, "-math.huge" },
  { "NaN", 0 / 0, nil, "0/0" },

  -- Strings
  { "plain string", "hello world", nil, '"hello world"' },
  { "empty string", "", nil, '""' },
  { "quote and backslash", 'say "hi" \\o/', nil, '"say \\"hi\\" \\\\o/"' },
  { "named escapes", "\a\b\f\n\r\t\v", nil, '"\\a\\b\\f\\n\\r\\t\\v"' },
  { "other control bytes, three digits even before a digit", "\0" .. "1\0272\31\127",
    nil, '"\\0001\\0272\\031\\127"' },
  { "well-formed UTF-8 kept", "h\195\169llo \226\130\172 \240\159\152\128", nil,
    '"h\195\169llo \226\130\172 \240\159\152\128"' },
  { "C1 control escaped", "a\194\133b", nil, '"a\\194\\133b"' },
  { "stray bytes escaped", "\255x\128", nil, '"\\255x\\128"' },
  { "overlong form escaped", "\192\175", nil, '"\\192\\175"' },
  { "surrogate escaped", "\237\160\128", nil, '"\\237\\160\\128"' },
  { "above U+10FFFF escaped", "\244\144\128\128", nil, '"\\244\\144\\128\\128"' },
  { "truncated sequence escaped", "\226\130", nil, '"\\226\\130"' },

  -- Other types
  { "function", print, nil, "<function>" },
  { "userdata", io.stdout, nil, "<userdata>" },
  { "thread", coroutine.create(print), nil, "<thread>" },

  -- Tables
  { "empty table", {}, nil, "{}" },
  { "array", { 1, "two", 3.5 }, nil, '{\n  1,\n  "two",\n  3.5\n}' },
  { "nested", { a = { b = { c = {} } }, list = { { 1 }, { 2 } } }, nil, [[
{
  a = {
    b = {
      c = {}
    }
  },
  list = {
    {
      1
    },
    {
      2
    }
  }
}]] },
  { "key order: array part, numbers, strings by bytes, booleans", {
      "first", "second",
      [10] = "ten", [-1] = "minus one", [0.5] = "half", [4] = "four",
      b = 1, B = 2, _x = 3, a = 4, ["é"] = 5,
      [true] = "yes", [false] = "no",
    }, nil, [[
{
  "first",
  "second",
  [-1] = "minus one",
  [0.5] = "half",
  [4] = "four",
  [10] = "ten",
  B = 2,
  _x = 3,
  a = 4,
  b = 1,
  ["é"] = 5,
  [false] = "no",
  [true] = "yes"
}]] },
  { "keys that are not identifiers", {
      ["two words"] = 1, ["end"] = 2, ["1st"] = 3, [""] = 4, ["a\n"] = 5, name_2 = 6,
    }, nil, [[
{
  [""] = 4,
  ["1st"] = 3,
  ["a\n"] = 5,
  ["end"] = 2,
  name_2 = 6,
  ["two words"] = 1
}]] },
  { "array part stops at the first nil", { 1, 2, nil, 4 }, nil,
    "{\n  1,\n  2,\n  [4] = 4\n}" },
  { "keys of the remaining types: by type, then by rendering", built(function()
      return {
        [{ 2 }] = "table two", [{ 1 }] = "table one",
        [print] = "function", [io.stdout] = "userdata",
        [coroutine.create(print)] = "thread",
      }
    end), { newline = " ", indent = "" },
    '{ [{ 1 }] = "table one", [{ 2 }] = "table two", [<function>] = "function", '
      .. '[<userdata>] = "userdata", [<thread>] = "thread" }' },
  { "function keys ordered by their values", built(function()
      return { [function() end] = "b", [function() end] = "a" }
    end), { newline = " ", indent = "" }, '{ [<function>] = "a", [<function>] = "b" }' },
  { "functions, userdata and threads as values", built(function()
      return { f = print, u = io.stderr, co = coroutine.create(print) }
    end), nil, "{\n  co = <thread>,\n  f = <function>,\n  u = <userdata>\n}" },

  -- Shared tables and cycles
  { "table containing itself", built(function()
      local t = { name = "loop" }
      t.self = t
      return t
    end), nil, '<1>{\n  name = "loop",\n  self = <table 1>\n}' },
  { "cycle through a child", built(function()
      local parent = { "parent" }
      parent.child = { "child", up = parent }
      return parent
    end), nil, [[
<1>{
  "parent",
  child = {
    "child",
    up = <table 1>
  }
}]] },
  { "same table twice without a cycle", built(function()
      local point = { x = 1 }
      return { from = point, to = point, other = { x = 1 } }
    end), nil, [[
{
  from = <1>{
    x = 1
  },
  other = {
    x = 1
  },
  to = <table 1>
}]] },
  { "ids in order of first appearance", built(function()
      local a, b = { "a" }, { "b" }
      return { b, a, b, a, { a } }
    end), { newline = " ", indent = "" },
    '{ <1>{ "b" }, <2>{ "a" }, <table 1>, <table 2>, { <table 2> } }' },
  { "table used as its own key", built(function()
      local t = {}
      t[t] = true
      return t
    end), nil, "<1>{\n  [<table 1>] = true\n}" },

  -- depth
  { "depth 0", { 1 }, { depth = 0 }, "{...}" },
  { "depth 0 leaves other values", "text", { depth = 0 }, '"text"' },
  { "depth 1", { 1, { 2, { 3 } }, name = { "x" } }, { depth = 1 },
    "{\n  1,\n  {...},\n  name = {...}\n}" },
  { "depth 2", { 1, { 2, { 3 } } }, { depth = 2 }, "{\n  1,\n  {\n    2,\n    {...}\n  }\n}" },
  { "shared table cut by depth, shown later", built(function()
      local shared = { "s" }
      return { { shared }, shared }
    end), { depth = 2, newline = " ", indent = "" }, '{ { {...} }, { "s" } }' },
  { "shared table shown, then referenced beyond depth", built(function()
      local shared = { "s" }
      return { shared, { shared } }
    end), { depth = 2, newline = " ", indent = "" }, '{ <1>{ "s" }, { <table 1> } }' },
  { "cycle reaching beyond depth still referenced", built(function()
      local t = {}
      t[1] = { t }
      return t
    end), { depth = 2, newline = " ", indent = "" }, "<1>{ { <table 1> } }" },

  -- indent and newline
  { "indent with tabs", { a = { b = 1 } }, { indent = "\t" }, "{\n\ta = {\n\t\tb = 1\n\t}\n}" },
  { "four-space indent", { 1, { 2 } }, { indent = "    " },
    "{\n    1,\n    {\n        2\n    }\n}" },
  { "one line", { 1, "a", k = { v = true } }, { newline = " ", indent = "" },
    '{ 1, "a", k = { v = true } }' },
  { "no separators", { 1, 2, k = { 3 } }, { newline = "", indent = "" }, "{1,2,k = {3}}" },
  { "CRLF newlines", { 1 }, { newline = "\r\n" }, "{\r\n  1\r\n}" },

  -- Metatables
  { "metatables hidden by default", setmetatable({ 1 }, { __index = { x = 1 } }), nil,
    "{\n  1\n}" },
  { "metatables shown on request", built(function()
      local class = { kind = "class" }
      class.__index = class
      return { setmetatable({ 1 }, class), setmetatable({}, class) }
    end), { metatables = true }, [[
{
  {
    1,
    <metatable> = <1>{
      __index = <table 1>,
      kind = "class"
    }
  },
  {
    <metatable> = <table 1>
  }
}]] },
  { "protected metatable shown as getmetatable returns it",
    setmetatable({}, { __metatable = "locked" }), { metatables = true },
    '{\n  <metatable> = "locked"\n}' },
  { "metamethods are not called", built(function()
      return setmetatable({ 1, x = 2 }, {
        __index = function() error("__index called") end,
        __pairs = function() error("__pairs called") end,
        __len = function() error("__len called") end,
        __tostring = function() error("__tostring called") end,
      })
    end), { newline = " ", indent = "" }, "{ 1, x = 2 }" },
}

for _, case in ipairs(cases) do
  local name, value, options, expected = case[1], case[2], case[3], case[4]
  check.test("inspect: " .. name, function()
    if getmetatable(value) == Builder then
      value = value.build()
    end
    check.equal(inspect(value, options), expected, "inspect(value, options)")
    check.equal(inspect.inspect(value, options), expected, "inspect.inspect(value, options)")
  end)
end

check.test("inspect: the same value always gives the same text", function()
  local function build()
    local shared = { 1 }
    local t = { shared, shared }
    for i = 1, 50 do
      t["key" .. i] = { i, [i + 0.5] = shared, [{ i }] = i }
    end
    return t
  end
  local first = inspect(build())
  for _ = 1, 5 do
    check.equal(inspect(build()), first)
  end
end)

check.test("inspect: bad options raise errors naming the option", function()
  local errorCases = {
    { 5, "inspect: options must be a table, got number" },
    { { depth = "1" }, "inspect: option 'depth' must be a number, got string" },
    { { depth = -1 }, "inspect: option 'depth' must not be negative" },
    { { depth = 0 / 0 }, "inspect: option 'depth' must not be negative" },
    { { indent = 2 }, "inspect: option 'indent' must be a string, got number" },
    { { newline = false }, "inspect: option 'newline' must be a string, got boolean" },
    { { metatables = 1 }, "inspect: option 'metatables' must be a boolean, got number" },
  }
  for _, case in ipairs(errorCases) do
    check.raises(case[2], inspect, {}, case[1])
  end
end)

check.test("inspect: errors point at the caller", function()
  local ok, message = pcall(function()
    local text = inspect.inspect({}, { indent = 1 })
    return text
  end)
  check.equal(ok, false)
  check.equal(message:match("^[^:]*inspect_test%.lua:%d+: inspect: option 'indent'") ~= nil, true,
    "position of " .. message)
end)

check.finish()
