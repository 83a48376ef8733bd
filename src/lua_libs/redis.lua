--- redis: a Redis client for device scripts, over LuaSocket.
--
-- Usage:
--
--   local redis = require("redis")
--   local client = redis.connect("127.0.0.1", 6379)
--   client:set("greeting", "hello")
--   print(client:get("greeting"))                        --> hello
--   local replies = client:pipeline(function(p)
--     p:incr("counter")
--     p:get("missing")
--   end)                                                  --> { 1, nil, n = 2 }
--   client:quit()
--
-- Connecting
--
--   redis.connect(host, port)    TCP; host defaults to "127.0.0.1", port to 6379.
--   redis.connect{ host = "127.0.0.1", port = 6379, timeout = 5 }
--   redis.connect{ path = "/run/redis/redis.sock", timeout = 5 }     (unix socket,
--                                needs LuaSocket's socket.unix module)
--
--   timeout is in seconds and applies to connecting and to every later read or write;
--   without it the client waits as long as it takes. client:set_timeout(seconds) changes
--   it later (nil waits without limit).
--
-- Commands
--
--   Any method that the client does not define itself sends the Redis command of the
--   same name, upper-cased, with the method's arguments:
--   client:set(k, v), client:hgetall(k), client:del(k1, k2), client:client("KILL", ...).
--   client:call(name, ...) does the same for a name given as a string.
--   Arguments must be strings or numbers. Integers are sent in decimal, integral floats
--   below 2^63 in magnitude without a fraction (3.0 is sent as "3"), other floats with
--   the shortest of %.15g/%.16g/%.17g that reads back the same, infinities as "inf"
--   and "-inf". nil, booleans, tables, NaN and any other value raise
--     redis: bad argument #2 to SET (string or number expected, got nil)
--     redis: bad argument #1 to INCRBYFLOAT (NaN is not a valid number)
--   where the argument number counts from the first argument after the command name.
--   Such errors, like the other "redis: ..." errors about how a method was called, are
--   raised before anything is sent and leave the connection usable.
--
-- Replies (RESP2)
--
--   simple string   Lua string ("OK", "PONG", ...)
--   error           at the top level of a reply: raised as a Lua error whose message is
--                   exactly the server's text, without position information, e.g.
--                   "ERR unknown command 'NOSUCH', with args beginning with: ".
--                   Inside an array or a pipeline: an error value (see below).
--   integer         Lua number (an integer on Lua 5.3 and later)
--   bulk string     Lua string; the nil bulk string is nil
--   array           Lua sequence {v1, v2, ...}, nested as the reply nests; the nil array
--                   is nil. nil elements leave holes, so use the element count you asked
--                   for (MGET, HMGET) rather than #.
--
--   An error value is a table { err = "<server's text>" } whose tostring() is that
--   text; redis.is_error(v) tells whether v is one.
--
-- Pipelining
--
--   client:pipeline(function(p) ... end) calls the function with a recorder p on which
--   p:set(k, v), p:get(k), p:call(name, ...) and every other command method queue a
--   command (each returns the position its reply will have). All queued commands are then
--   sent in a single write and the replies are returned in order, packed like
--   table.pack: { reply1, reply2, ..., n = count }. An error reply does not stop the
--   others: it is returned in its place as an error value.
--
-- Publish/subscribe
--
--   client:subscribe(...), psubscribe, ssubscribe, unsubscribe, punsubscribe and
--   sunsubscribe wait until the server has confirmed the whole command and return the
--   number of subscriptions the confirmation reports (channels and patterns, or shard
--   channels for the s- forms). Messages that arrive meanwhile are kept in order.
--   client:read_message([timeout]) returns the next message as
--     { kind = "message",  channel = ch, payload = data }
--     { kind = "pmessage", pattern = p, channel = ch, payload = data }
--     { kind = "smessage", channel = ch, payload = data }
--   or nil when none began to arrive within timeout seconds (default: the connection's
--   timeout); the connection stays usable after such a wait. While subscribed, only these methods,
--   quit and close may be used; anything else raises
--     redis: the connection is subscribed; only (un)subscribe commands and read_message can be used
--
-- Closing and failures
--
--   client:quit() sends QUIT, waits for the server's answer and closes the connection.
--   client:close() closes it at once. Both may be called more than once.
--   A failure of the connection itself raises one of these and closes the connection:
--     redis: cannot connect to 127.0.0.1:6379: connection refused
--     redis: connection closed        (the server hung up, or the client was closed)
--     redis: timeout                  (no answer within the timeout)
--     redis: connection error: <LuaSocket's message>
--     redis: protocol error: <what was wrong with the reply>
--   Every later call on that client raises "redis: connection closed".

local socket = require("socket")

local redis = {}

local byte, find, format, sub, upper =
  string.byte, string.find, string.format, string.sub, string.upper
local concat, remove = table.concat, table.remove
local floor, huge = math.floor, math.huge
local mathType = math.type -- nil before Lua 5.3
local error, getmetatable, pcall, require, select, setmetatable, tonumber, type =
  error, getmetatable, pcall, require, select, setmetatable, tonumber, type

local pingRequest = "*1\r\n$4\r\nPING\r\n"
local quitRequest = "*1\r\n$4\r\nQUIT\r\n"
local subscribedMessage =
  "redis: the connection is subscribed; only (un)subscribe commands and read_message can be used"

-- Error values ---------------------------------------------------------------------

local ErrorValue = {}
ErrorValue.__index = ErrorValue
ErrorValue.__tostring = function(e)
  return e.err
end

local function errorValue(text)
  return setmetatable({ err = text }, ErrorValue)
end

--- Tells whether v is an error value (an error reply found inside an array or a
-- pipeline).
function redis.is_error(v)
  return getmetatable(v) == ErrorValue
end

-- Encoding -------------------------------------------------------------------------

-- The text of a number argument, or nil for NaN.
local function numberText(x)
  if x ~= x then
    return nil
  elseif x == huge then
    return "inf"
  elseif x == -huge then
    return "-inf"
  elseif mathType and mathType(x) == "integer" then
    return format("%d", x)
  elseif x == floor(x) and x > -2 ^ 63 and x < 2 ^ 63 then
    return format("%.0f", x)
  end
  local text
  for digits = 15, 17 do
    text = format("%." .. digits .. "g", x)
    if tonumber(text) == x then
      break
    end
  end
  return text
end

-- The RESP2 request for command name (already upper-cased) with the given arguments.
local function encodeCommand(name, ...)
  local count = select("#", ...)
  local args = { ... }
  local parts = { format("*%d\r\n$%d\r\n", count + 1, #name), name, "\r\n" }
  local n = 3
  for i = 1, count do
    local arg = args[i]
    local kind = type(arg)
    if kind == "number" then
      arg = numberText(arg)
      if not arg then
        error(format("redis: bad argument #%d to %s (NaN is not a valid number)", i, name), 0)
      end
    elseif kind ~= "string" then
      error(format("redis: bad argument #%d to %s (string or number expected, got %s)",
        i, name, kind), 0)
    end
    parts[n + 1] = format("$%d\r\n", #arg)
    parts[n + 2] = arg
    parts[n + 3] = "\r\n"
    n = n + 3
  end
  return concat(parts)
end

local function commandName(name)
  if type(name) ~= "string" or name == "" then
    error("redis: command name must be a non-empty string", 0)
  end
  return upper(name)
end

-- Connection -----------------------------------------------------------------------

local Client = {}
local commandMethods = {}

local function resetState(self)
  self._channels = 0 -- channel and pattern subscriptions, as the server last reported
  self._shards = 0   -- shard channel subscriptions, as the server last reported
  self._messages = {}
  self._partial = ""
end

-- Closes the connection and raises "redis: <message>".
local function fail(self, message)
  local sock = self._sock
  if sock then
    sock:close()
  end
  self._sock = false
  resetState(self)
  error("redis: " .. message, 0)
end

local function transportFailure(self, err)
  if err == "closed" or err == "connection reset by peer" or err == "broken pipe" then
    fail(self, "connection closed")
  elseif err == "timeout" then
    fail(self, "timeout")
  end
  fail(self, "connection error: " .. err)
end

local function openSocket(self)
  local sock = self._sock
  if not sock then
    error("redis: connection closed", 0)
  end
  return sock
end

local function subscribed(self)
  return self._channels > 0 or self._shards > 0
end

local function send(self, data)
  local ok, err = openSocket(self):send(data)
  if not ok then
    transportFailure(self, err)
  end
end

-- Reads one line without its CRLF. With soft set, a timeout before the line is
-- complete returns nil and keeps the bytes read so far for the next read.
local function readLine(self, soft)
  local line, err, partial = openSocket(self):receive("*l", self._partial)
  if not line then
    if soft and err == "timeout" then
      self._partial = partial
      return nil
    end
    transportFailure(self, err)
  end
  self._partial = ""
  return line
end

local function readBytes(self, count)
  local data, err = openSocket(self):receive(count)
  if not data then
    transportFailure(self, err)
  end
  return data
end

local function protocolError(self, detail)
  fail(self, "protocol error: " .. detail)
end

-- The integer written after a reply's type byte.
local function integerOf(self, text)
  if not find(text, "^%-?%d+$") then
    protocolError(self, format("%q is not an integer", text))
  end
  return tonumber(text)
end

-- Reads one reply; line is its first line when the caller has read it already.
-- Error replies are returned as error values.
local function readReply(self, line)
  line = line or readLine(self)
  local kind, rest = byte(line, 1), sub(line, 2)
  if kind == 43 then -- "+"
    return rest
  elseif kind == 45 then -- "-"
    return errorValue(rest)
  elseif kind == 58 then -- ":"
    return integerOf(self, rest)
  elseif kind == 36 then -- "$"
    local length = integerOf(self, rest)
    if length == -1 then
      return nil
    elseif length < -1 then
      protocolError(self, "negative bulk string length " .. rest)
    end
    local data = readBytes(self, length + 2)
    if sub(data, -2) ~= "\r\n" then
      protocolError(self, "bulk string not followed by CRLF")
    end
    return sub(data, 1, length)
  elseif kind == 42 then -- "*"
    local count = integerOf(self, rest)
    if count == -1 then
      return nil
    elseif count < -1 then
      protocolError(self, "negative array length " .. rest)
    end
    local array = {}
    for i = 1, count do
      array[i] = readReply(self)
    end
    return array
  end
  protocolError(self, format("unexpected reply %q", line))
end

-- Publish/subscribe ----------------------------------------------------------------

local pubsubCommands = {
  SUBSCRIBE = true, PSUBSCRIBE = true, SSUBSCRIBE = true,
  UNSUBSCRIBE = true, PUNSUBSCRIBE = true, SUNSUBSCRIBE = true,
}

-- Confirmation kind -> field holding the count it reports.
local confirmationCounts = {
  subscribe = "_channels", psubscribe = "_channels",
  unsubscribe = "_channels", punsubscribe = "_channels",
  ssubscribe = "_shards", sunsubscribe = "_shards",
}

-- A pushed message as a table, or nil when reply is not one.
local function messageOf(reply)
  if type(reply) ~= "table" then
    return nil
  end
  local kind = reply[1]
  if kind == "message" or kind == "smessage" then
    return { kind = kind, channel = reply[2], payload = reply[3] }
  elseif kind == "pmessage" then
    return { kind = kind, pattern = reply[2], channel = reply[3], payload = reply[4] }
  end
  return nil
end

-- Records a subscription confirmation; returns the count it reports, or nil when
-- reply is not a confirmation.
local function confirmation(self, reply)
  if type(reply) ~= "table" then
    return nil
  end
  local field = confirmationCounts[reply[1]]
  local count = reply[3]
  if not field or type(count) ~= "number" then
    return nil
  end
  self[field] = count
  return count
end

-- Sends a (un)subscribe command followed by a PING and reads until the PING's answer:
-- the number of confirmations is not known in advance (UNSUBSCRIBE without arguments),
-- and messages may arrive in between.
local function pubsub(self, name, ...)
  send(self, encodeCommand(name, ...) .. pingRequest)
  local failure, count
  while true do
    local reply = readReply(self)
    local message = messageOf(reply)
    if message then
      self._messages[#self._messages + 1] = message
    elseif redis.is_error(reply) then
      failure = failure or reply.err
    elseif reply == "PONG" or type(reply) == "table" and reply[1] == "pong" then
      break
    else
      local reported = confirmation(self, reply)
      if reported == nil then
        protocolError(self, "unexpected reply to " .. name)
      end
      count = reported
    end
  end
  if failure then
    error(failure, 0)
  end
  return count
end

local function checkTimeout(timeout)
  if timeout ~= nil and (type(timeout) ~= "number" or not (timeout >= 0)) then
    error("redis: timeout must be a non-negative number of seconds", 0)
  end
end

-- Client methods -------------------------------------------------------------------

--- Sends command name (upper-cased) with the given arguments and returns its reply.
function Client:call(name, ...)
  name = commandName(name)
  if pubsubCommands[name] then
    return pubsub(self, name, ...)
  end
  local request = encodeCommand(name, ...)
  openSocket(self)
  if subscribed(self) then
    error(subscribedMessage, 0)
  end
  send(self, request)
  local reply = readReply(self)
  if redis.is_error(reply) then
    error(reply.err, 0)
  end
  return reply
end

--- AUTH: client:auth(password) or client:auth(username, password). Returns "OK".
function Client:auth(...)
  local count = select("#", ...)
  if count ~= 1 and count ~= 2 then
    error("redis: auth expects (password) or (username, password)", 0)
  end
  return self:call("AUTH", ...)
end

--- SELECT: makes db the current database of this connection. Returns "OK".
function Client:select(db)
  return self:call("SELECT", db)
end

--- Returns the next published message, or nil after timeout seconds without one.
-- timeout bounds the wait for a message to begin; the rest of a message is read under
-- the connection's own timeout.
function Client:read_message(timeout)
  checkTimeout(timeout)
  local queued = remove(self._messages, 1)
  if queued then
    return queued
  end
  local sock = openSocket(self)
  while subscribed(self) do
    if timeout ~= nil then
      sock:settimeout(timeout)
    end
    local line = readLine(self, true)
    if timeout ~= nil then
      sock:settimeout(self._timeout)
    end
    if not line then
      return nil
    end
    local reply = readReply(self, line)
    local message = messageOf(reply)
    if message then
      return message
    elseif confirmation(self, reply) == nil then
      protocolError(self, "unexpected reply while subscribed")
    end
  end
  error("redis: read_message needs a subscription", 0)
end

--- Sets the timeout, in seconds, of every later read and write (nil: no limit).
function Client:set_timeout(timeout)
  checkTimeout(timeout)
  self._timeout = timeout
  openSocket(self):settimeout(timeout)
end

--- Closes the connection. Later calls raise "redis: connection closed".
function Client:close()
  local sock = self._sock
  if sock then
    sock:close()
  end
  self._sock = false
  resetState(self)
end

--- Sends QUIT, waits for the server to answer or hang up, and closes the connection.
function Client:quit()
  local sock = self._sock
  if not sock then
    return
  end
  if sock:send(quitRequest) then
    -- Messages still on their way to a subscribed connection come before the answer.
    pcall(function()
      repeat
        local reply = readReply(self)
      until reply == "OK"
    end)
  end
  self:close()
end

-- Pipelines ------------------------------------------------------------------------

local Pipeline = {}
local pipelineMethods = {}
local pipelineMeta -- set below, with the client's metatable

--- Queues command name with the given arguments; returns its position in the replies.
function Pipeline:call(name, ...)
  name = commandName(name)
  if pubsubCommands[name] then
    error("redis: " .. name .. " cannot be pipelined", 0)
  end
  local count = self._count + 1
  self._requests[count] = encodeCommand(name, ...)
  self._count = count
  return count
end

--- Runs build(p), sends every command it queued on p in one write, and returns the
-- replies packed like table.pack (error replies in place as error values).
function Client:pipeline(build)
  if type(build) ~= "function" then
    error("redis: pipeline expects a function", 0)
  end
  openSocket(self)
  if subscribed(self) then
    error(subscribedMessage, 0)
  end
  local recorder = setmetatable({ _requests = {}, _count = 0 }, pipelineMeta)
  build(recorder)
  local count = recorder._count
  local replies = { n = count }
  if count > 0 then
    send(self, concat(recorder._requests))
    for i = 1, count do
      replies[i] = readReply(self)
    end
  end
  return replies
end

-- Method lookup: own methods first, then a generated method per command name.
-- Names starting with "_" are internal fields, never commands.
local function commandLookup(methods, cache)
  return function(_, key)
    local method = methods[key] or cache[key]
    if method or type(key) ~= "string" or byte(key, 1) == 95 then -- "_"
      return method
    end
    local name = upper(key)
    method = function(self, ...)
      return self:call(name, ...)
    end
    cache[key] = method
    return method
  end
end

local clientMeta = { __index = commandLookup(Client, commandMethods) }
pipelineMeta = { __index = commandLookup(Pipeline, pipelineMethods) }

-- Connecting -----------------------------------------------------------------------

--- Connects to a Redis server: redis.connect(host, port) or
-- redis.connect{ host =, port =, path =, timeout = } (see the top of this file).
function redis.connect(host, port)
  local options = host
  if type(host) ~= "table" then
    options = { host = host, port = port }
  end
  local path, timeout = options.path, options.timeout
  host, port = options.host, options.port
  checkTimeout(timeout)
  if path ~= nil and (host ~= nil or port ~= nil) then
    error("redis: connect takes either path or host and port", 0)
  elseif path ~= nil and type(path) ~= "string" then
    error("redis: path must be a string", 0)
  elseif host ~= nil and type(host) ~= "string" then
    error("redis: host must be a string", 0)
  elseif port ~= nil and not tonumber(port) then
    error("redis: port must be a number", 0)
  end

  local sock, err, address
  if path then
    address = path
    local loaded, unix = pcall(require, "socket.unix")
    if not loaded then
      error("redis: unix sockets need LuaSocket's socket.unix module", 0)
    end
    -- LuaSocket 3 returns a table of constructors, older versions a function.
    local create = type(unix) == "table" and unix.stream or unix
    sock, err = create()
  else
    host, port = host or "127.0.0.1", tonumber(port) or 6379
    address = host .. ":" .. port
    sock, err = socket.tcp()
  end
  if not sock then
    error("redis: cannot connect to " .. address .. ": " .. err, 0)
  end
  sock:settimeout(timeout)
  local ok
  if path then
    ok, err = sock:connect(path)
  else
    ok, err = sock:connect(host, port)
  end
  if not ok then
    sock:close()
    error("redis: cannot connect to " .. address .. ": " .. err, 0)
  end
  if not path then
    sock:setoption("tcp-nodelay", true)
  end
  local client = setmetatable({ _sock = sock, _timeout = timeout }, clientMeta)
  resetState(client)
  return client
end

return redis
