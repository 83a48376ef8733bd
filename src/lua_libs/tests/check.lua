--- check: the assertions of the Lua test scripts.
--
--   local check = require("check")
--   check.test("name", function() check.equal(actual, expected) end)
--   check.finish()   -- prints "N passed, M failed" and exits non-zero on any failure

local check = {}

local passed, failed = 0, 0

-- Compact text of a value for failure messages (tables with sorted keys).
local function describe(v, seen)
  if type(v) == "string" then
    return string.format("%q", v)
  elseif type(v) ~= "table" then
    return tostring(v)
  end
  seen = seen or {}
  if seen[v] then
    return "<cycle>"
  end
  seen[v] = true
  local keys = {}
  for k in pairs(v) do
    keys[#keys + 1] = k
  end
  table.sort(keys, function(a, b)
    if type(a) ~= type(b) then
      return type(a) < type(b)
    end
    if type(a) == "number" or type(a) == "string" then
      return a < b
    end
    return tostring(a) < tostring(b)
  end)
  local parts = {}
  for i, k in ipairs(keys) do
    parts[i] = "[" .. describe(k, seen) .. "]=" .. describe(v[k], seen)
  end
  seen[v] = nil
  return "{" .. table.concat(parts, ", ") .. "}"
end

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    if a ~= a and b ~= b then
      return true -- NaN
    end
    return a == b and (math.type == nil or math.type(a) == math.type(b))
  end
  for k, v in pairs(a) do
    if not same(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

--- Fails unless actual and expected are equal: tables compared key by key, numbers
-- by value and subtype.
function check.equal(actual, expected, what)
  if not same(actual, expected) then
    error(string.format("%s\n  expected: %s\n  actual:   %s", what or "values differ",
      describe(expected), describe(actual)), 2)
  end
end

--- Fails unless fn(...) raises an error whose message is exactly expected.
function check.raises(expected, fn, ...)
  local ok, message = pcall(fn, ...)
  if ok then
    error(string.format("expected the error %q, but the call succeeded", expected), 2)
  elseif message ~= expected then
    error(string.format("wrong error\n  expected: %q\n  actual:   %s", expected,
      describe(message)), 2)
  end
end

--- Runs one test case and records whether it passed.
function check.test(name, fn)
  local ok, message = xpcall(fn, debug.traceback)
  if ok then
    passed = passed + 1
    print("ok      " .. name)
  else
    failed = failed + 1
    print("FAILED  " .. name .. "\n" .. tostring(message))
  end
end

--- Prints the summary line and exits: status 0 only when every test passed.
function check.finish()
  print(string.format("%d passed, %d failed", passed, failed))
  os.exit(failed == 0 and passed > 0 and 0 or 1)
end

return check
