--- inspect: readable, deterministic text for any Lua value.
--
-- Usage:
--
--   local inspect = require("inspect")
--   print(inspect({ 1, 2, name = "x" }))
--   print(inspect.inspect(value, { depth = 2 }))
--
-- inspect(value [, options]) and inspect.inspect(value [, options]) are the same
-- function. They return a string and never call metamethods: tables are read with
-- rawget/next, so __index, __pairs and __tostring have no effect on the output.
--
-- Options (all optional):
--
--   depth       number >= 0, default math.huge. A table nested deeper than this is
--               written as {...}; the value passed in is at depth 1, so depth = 0
--               writes any table as {...} and depth = 1 shows only its first level.
--               A table already written in full is still referenced as <table n>
--               (see "Shared tables") at any depth.
--   indent      string written once per nesting level, default "  " (two spaces).
--   newline     string written between entries, default "\n". With newline = " " and
--               indent = "" a table fits on one line: { 1, 2, name = "x" }.
--   metatables  boolean, default false. When true, a table whose getmetatable() is
--               not nil gets a last entry "<metatable> = ...", written like any other
--               value (a __metatable field is honoured, as getmetatable does).
--
-- Format:
--
--   nil, booleans  nil, true, false.
--   integers       decimal digits; math.mininteger is written as math.mininteger so
--                  that the text reads back as the same integer.
--   floats         the shortest of %.15g, %.16g and %.17g that reads back as the same
--                  number; on Lua 5.3 and later an integral float gets ".0" (3.0, -0.0,
--                  1e+300 needs none). Infinities are math.huge and -math.huge, NaN is
--                  0/0.
--   strings        between double quotes. \" \\ \a \b \f \n \r \t \v are escaped by
--                  name; other control characters, DEL, C1 controls (U+0080..U+009F)
--                  and bytes that are not part of well-formed UTF-8 are written as
--                  three-digit decimal escapes (\000, \127, \255). Well-formed UTF-8
--                  text is kept as it is.
--   functions, userdata, threads
--                  <function>, <userdata>, <thread> (any other type: <typename>);
--                  never an address, so the output does not change between runs.
--   tables         {} when empty. Otherwise "{", each entry on its own line indented
--                  one level deeper than the table, entries separated by ",", and "}"
--                  at the table's own indentation:
--
--                    {
--                      "first",
--                      "second",
--                      count = 2,
--                      ["not an identifier"] = true,
--                      [10] = 1.5
--                    }
--
--                  Entries come in this order: the array part first (keys 1, 2, ... n
--                  while t[i] is not nil), written without keys; then the other keys
--                  ordered by type (number < string < boolean < table < function <
--                  userdata < thread < any other type) and, within a type, numbers by
--                  value, strings by bytes, false before true. Keys of the remaining
--                  types are ordered by their compact rendering, then by the compact
--                  rendering of their values. String keys that are Lua identifiers (and
--                  not reserved words) are written bare, as name = value; every other
--                  key is written in brackets: ["a b"] = , [10] = , [true] = .
--
--   Shared tables  A table that is written more than once (a cycle, or the same table
--                  reachable by two paths) is written in full only at its first
--                  appearance, prefixed with an id: <1>{ ... }. Every later appearance
--                  is <table 1>. Ids are numbered 1, 2, ... in order of first
--                  appearance; tables that appear only once get no id.

local inspect = {}

local byte, find, format, rep, sub = string.byte, string.find, string.format, string.rep, string.sub
local concat, sort = table.concat, table.sort
local floor, huge = math.floor, math.huge
local mathType = math.type              -- nil before Lua 5.3
local minInteger = math.mininteger      -- nil before Lua 5.3
local getmetatable, next, rawget, tostring, tonumber, type =
  getmetatable, next, rawget, tostring, tonumber, type

-- Lua reserved words: string keys equal to one of these cannot be written bare.
local reserved = {}
for word in ("and break do else elseif end false for function goto if in local nil not or "
  .. "repeat return then true until while"):gmatch("%a+") do
  reserved[word] = true
end

-- Escapes written by name.
local namedEscapes = {
  [7] = "\\a", [8] = "\\b", [9] = "\\t", [10] = "\\n", [11] = "\\v", [12] = "\\f",
  [13] = "\\r", [34] = "\\\"", [92] = "\\\\",
}

-- Matches any byte that is not printable ASCII or that is a quote or a backslash.
local needsEscape = "[^\32\33\35-\91%]\94-\126]"

-- Length of the well-formed UTF-8 sequence starting at byte i of s (a byte >= 0x80),
-- or nil when the bytes there are not one (overlong forms, surrogates and code points
-- above U+10FFFF are rejected).
local function sequenceLength(s, i)
  local b1, b2, b3, b4 = byte(s, i, i + 3)
  local low, high = 0x80, 0xBF
  if b1 >= 0xC2 and b1 <= 0xDF then
    if b2 and b2 >= 0x80 and b2 <= 0xBF then
      return 2
    end
  elseif b1 >= 0xE0 and b1 <= 0xEF then
    if b1 == 0xE0 then
      low = 0xA0
    elseif b1 == 0xED then
      high = 0x9F
    end
    if b2 and b2 >= low and b2 <= high and b3 and b3 >= 0x80 and b3 <= 0xBF then
      return 3
    end
  elseif b1 >= 0xF0 and b1 <= 0xF4 then
    if b1 == 0xF0 then
      low = 0x90
    elseif b1 == 0xF4 then
      high = 0x8F
    end
    if b2 and b2 >= low and b2 <= high and b3 and b3 >= 0x80 and b3 <= 0xBF
        and b4 and b4 >= 0x80 and b4 <= 0xBF then
      return 4
    end
  end
  return nil
end

local function decimalEscape(b)
  return format("\\%03d", b)
end

-- s as a double-quoted string literal (see "strings" above).
local function quote(s)
  if not find(s, needsEscape) then
    return '"' .. s .. '"'
  end
  local parts, n, i, last = { '"' }, 1, 1, #s
  while i <= last do
    local j = find(s, needsEscape, i)
    if not j then
      n = n + 1
      parts[n] = sub(s, i)
      break
    end
    if j > i then
      n = n + 1
      parts[n] = sub(s, i, j - 1)
    end
    local b = byte(s, j)
    if b < 0x80 then
      n = n + 1
      parts[n] = namedEscapes[b] or decimalEscape(b)
      i = j + 1
    else
      local length = sequenceLength(s, j)
      if length and not (b == 0xC2 and byte(s, j + 1) < 0xA0) then
        n = n + 1
        parts[n] = sub(s, j, j + length - 1)
        i = j + length
      else
        -- A stray byte, or a C1 control: escape every byte of it.
        length = length or 1
        for k = j, j + length - 1 do
          n = n + 1
          parts[n] = decimalEscape(byte(s, k))
        end
        i = j + length
      end
    end
  end
  n = n + 1
  parts[n] = '"'
  return concat(parts)
end

-- x as a number literal (see "integers" and "floats" above).
local function formatNumber(x)
  if x ~= x then
    return "0/0"
  elseif x == huge then
    return "math.huge"
  elseif x == -huge then
    return "-math.huge"
  end
  local float = true
  if mathType then
    if mathType(x) == "integer" then
      if x == minInteger then
        return "math.mininteger"
      end
      return format("%d", x)
    end
  elseif x == floor(x) then
    float = false -- Lua 5.1/5.2 have no integral floats to tell apart
  end
  local text
  for digits = 15, 17 do
    text = format("%." .. digits .. "g", x)
    if tonumber(text) == x then
      break
    end
  end
  if float and mathType and find(text, "^%-?%d+$") then
    text = text .. ".0"
  end
  return text
end

-- Text of a value that is not a table.
local function scalarText(v)
  local t = type(v)
  if t == "string" then
    return quote(v)
  elseif t == "number" then
    return formatNumber(v)
  elseif t == "nil" or t == "boolean" then
    return tostring(v)
  end
  return "<" .. t .. ">"
end

-- a < b comparing bytes, whatever the C locale says.
local function bytesLess(a, b)
  if a == b then
    return false
  end
  local length = #a < #b and #a or #b
  for i = 1, length do
    local x, y = byte(a, i), byte(b, i)
    if x ~= y then
      return x < y
    end
  end
  return #a < #b
end

local typeRank = {
  number = 1, string = 2, boolean = 3, table = 4, ["function"] = 5, userdata = 6, thread = 7,
}
local otherRank = 8
local firstCompactRank = typeRank.table

-- Order of two key records of types with a natural order (or of different types).
local function naturalLess(a, b)
  if a.rank ~= b.rank then
    return a.rank < b.rank
  elseif a.rank == typeRank.number then
    return a.key < b.key
  elseif a.rank == typeRank.string then
    return bytesLess(a.key, b.key)
  end
  return not a.key and b.key -- booleans: false before true
end

local orderOf

-- Compact, single-line rendering of v used only to order keys whose type has no
-- natural order. Tables already on the path being rendered are written <cycle>.
local function compactText(cache, v, path)
  if type(v) ~= "table" then
    return scalarText(v)
  end
  if path[v] then
    return "<cycle>"
  end
  path[v] = true
  local order = orderOf(cache, v, path)
  local parts = {}
  for i = 1, order.length do
    parts[i] = compactText(cache, rawget(v, i), path)
  end
  for i, entry in ipairs(order) do
    parts[order.length + i] = "[" .. compactText(cache, entry.key, path) .. "]="
      .. compactText(cache, rawget(v, entry.key), path)
  end
  path[v] = nil
  return "{" .. concat(parts, ",") .. "}"
end

-- The entries of t in output order: order.length is the length of the array part and
-- order[1..] are { key = k, rank = r } records for the other keys. Cached per table.
function orderOf(cache, t, path)
  local order = cache[t]
  if order then
    return order
  end
  local length = 0
  while rawget(t, length + 1) ~= nil do
    length = length + 1
  end
  order = { length = length }
  local needsText = false
  for k in next, t do
    if not (type(k) == "number" and k >= 1 and k <= length and k == floor(k)) then
      local rank = typeRank[type(k)] or otherRank
      order[#order + 1] = { key = k, rank = rank }
      needsText = needsText or rank >= firstCompactRank
    end
  end
  if needsText then
    local pushed = not path[t]
    path[t] = true
    for _, entry in ipairs(order) do
      if entry.rank >= firstCompactRank then
        entry.text = compactText(cache, entry.key, path)
      end
    end
    local function valueText(entry)
      if not entry.valueText then
        entry.valueText = compactText(cache, rawget(t, entry.key), path)
      end
      return entry.valueText
    end
    sort(order, function(a, b)
      if a.rank ~= b.rank or a.rank < firstCompactRank then
        return naturalLess(a, b)
      elseif a.text ~= b.text then
        return bytesLess(a.text, b.text)
      end
      return bytesLess(valueText(a), valueText(b))
    end)
    if pushed then
      path[t] = nil
    end
  else
    sort(order, naturalLess)
  end
  cache[t] = order
  return order
end

local function isIdentifier(s)
  return find(s, "^[A-Za-z_][A-Za-z0-9_]*$") ~= nil and not reserved[s]
end

-- Rendering runs twice over the same value. The first pass writes nothing and only
-- records in state.shared the tables met again after their first appearance; the
-- second pass writes the text and gives those tables their ids.

local function put(state, text)
  local out = state.out
  if out then
    local n = state.count + 1
    out[n] = text
    state.count = n
  end
end

local render

local function renderTable(state, t, level)
  local seen = state.seen[t]
  if seen then
    state.shared[t] = true
    put(state, "<table " .. tostring(seen) .. ">")
    return
  end
  if level > state.depth then
    put(state, "{...}")
    return
  end
  if state.out and state.shared[t] then
    state.lastId = state.lastId + 1
    state.seen[t] = state.lastId
    put(state, "<" .. state.lastId .. ">")
  else
    state.seen[t] = true
  end

  local order = orderOf(state.cache, t, {})
  local metatable = nil
  if state.metatables then
    metatable = getmetatable(t)
  end
  if order.length == 0 and #order == 0 and metatable == nil then
    put(state, "{}")
    return
  end

  local indentation = state.newline .. rep(state.indent, level)
  local separator = "{" .. indentation
  for i = 1, order.length do
    put(state, separator)
    render(state, rawget(t, i), level + 1)
    separator = "," .. indentation
  end
  for _, entry in ipairs(order) do
    put(state, separator)
    local key = entry.key
    if type(key) == "string" and isIdentifier(key) then
      put(state, key)
    else
      put(state, "[")
      render(state, key, level + 1)
      put(state, "]")
    end
    put(state, " = ")
    render(state, rawget(t, key), level + 1)
    separator = "," .. indentation
  end
  if metatable ~= nil then
    put(state, separator)
    put(state, "<metatable> = ")
    render(state, metatable, level + 1)
  end
  put(state, state.newline .. rep(state.indent, level - 1) .. "}")
end

function render(state, v, level)
  if type(v) == "table" then
    renderTable(state, v, level)
  else
    put(state, scalarText(v))
  end
end

local function option(options, name, expected, default)
  local value = options[name]
  if value == nil then
    return default
  end
  if type(value) ~= expected then
    error(format("inspect: option '%s' must be a %s, got %s", name, expected, type(value)), 3)
  end
  return value
end

--- Returns the text of value (see the format above).
-- @param value    any Lua value
-- @param options  optional table: depth, indent, newline, metatables
-- @return string
function inspect.inspect(value, options)
  if options == nil then
    options = {}
  elseif type(options) ~= "table" then
    error("inspect: options must be a table, got " .. type(options), 2)
  end
  local depth = option(options, "depth", "number", huge)
  if not (depth >= 0) then
    error("inspect: option 'depth' must not be negative", 2)
  end
  local state = {
    depth = depth,
    indent = option(options, "indent", "string", "  "),
    newline = option(options, "newline", "string", "\n"),
    metatables = option(options, "metatables", "boolean", false),
    cache = {},
    shared = {},
    seen = {},
    lastId = 0,
    out = nil,
    count = 0,
  }
  if type(value) ~= "table" then
    return scalarText(value)
  end
  render(state, value, 1)
  state.seen = {}
  state.out = {}
  render(state, value, 1)
  return concat(state.out)
end

setmetatable(inspect, {
  __call = function(_, value, options)
    return inspect.inspect(value, options)
  end,
})

return inspect
