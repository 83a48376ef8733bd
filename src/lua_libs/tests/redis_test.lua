-- Redis client tests. The exact bytes on the wire and the decoding of every reply type
-- are checked against a scripted peer on loopback; behaviour is checked against the
-- real redis-server instances started by run_with_redis.sh.

local check = require("check")
local redis = require("redis")
local socket = require("socket")

local function setting(name)
  local value = os.getenv(name)
  if not value then
    error(name .. " is not set (run through run_with_redis.sh)")
  end
  return value
end

local port = tonumber(setting("REDIS_PORT"))
local unixPath = setting("REDIS_SOCKET")
local authPort = tonumber(setting("REDIS_AUTH_PORT"))
local password = setting("REDIS_PASSWORD")

local subscribedMessage =
  "redis: the connection is subscribed; only (un)subscribe commands and read_message can be used"

-- Every client in these tests has a timeout, so that a fault fails a test instead of
-- hanging it.
local timeout = 10

local function connect()
  return redis.connect{ host = "127.0.0.1", port = port, timeout = timeout }
end

-- A loopback port nothing listens on.
local function unusedPort()
  local listener = assert(socket.bind("127.0.0.1", 0))
  local _, free = listener:getsockname()
  listener:close()
  return tonumber(free)
end

-- A client connected to a peer scripted by the test: the test writes the replies before
-- the call that reads them, and afterwards reads back what the client sent.
local function scriptedPeer()
  local listener = assert(socket.bind("127.0.0.1", 0))
  local _, peerPort = listener:getsockname()
  local client = redis.connect{ host = "127.0.0.1", port = tonumber(peerPort), timeout = timeout }
  local peer = assert(listener:accept())
  listener:close()
  peer:settimeout(0)
  return client, peer
end

-- Everything the client has sent to the peer since the last call.
local function received(peer)
  local data, err, partial = peer:receive("*a")
  assert(data or err == "timeout", err)
  return data or partial
end

local function request(...)
  local args = { ... }
  local parts = { "*" .. #args .. "\r\n" }
  for i, arg in ipairs(args) do
    parts[i + 1] = "$" .. #arg .. "\r\n" .. arg .. "\r\n"
  end
  return table.concat(parts)
end

local function checkErrorValue(value, text)
  check.equal(redis.is_error(value), true, "is_error")
  check.equal(tostring(value), text, "tostring of the error value")
end

-- Requests on the wire --------------------------------------------------------------

check.test("requests: exact bytes for names, strings and numbers", function()
  local cases = {
    { { "ping" }, request("PING") },
    { { "Set", "key", "value" }, request("SET", "key", "value") },
    { { "SET", "", "a\r\nb\0c" }, request("SET", "", "a\r\nb\0c") },
    { { "ECHO", 42 }, request("ECHO", "42") },
    { { "ECHO", -7 }, request("ECHO", "-7") },
    { { "ECHO", math.mininteger }, request("ECHO", "-9223372036854775808") },
    { { "ECHO", 3.0 }, request("ECHO", "3") },
    { { "ECHO", -0.0 }, request("ECHO", "-0") },
    { { "ECHO", 2 ^ 53 }, request("ECHO", "9007199254740992") },
    { { "ECHO", 1e18 }, request("ECHO", "1000000000000000000") },
    { { "ECHO", 1e20 }, request("ECHO", "1e+20") },
    { { "ECHO", 0.1 }, request("ECHO", "0.1") },
    { { "ECHO", 1 / 3 }, request("ECHO", "0.3333333333333333") },
    { { "ECHO", 0.1 + 0.2 }, request("ECHO", "0.30000000000000004") },
    { { "ECHO", 1e300 }, request("ECHO", "1e+300") },
    { { "ECHO", math.huge }, request("ECHO", "inf") },
    { { "ECHO", -math.huge }, request("ECHO", "-inf") },
  }
  local client, peer = scriptedPeer()
  for _, case in ipairs(cases) do
    assert(peer:send("+OK\r\n"))
    check.equal(client:call(table.unpack(case[1])), "OK")
    check.equal(received(peer), case[2], "request for " .. table.concat(case[1], " ", 1, 1))
  end
  client:close()
  peer:close()
end)

check.test("requests: methods send their upper-cased name", function()
  local client, peer = scriptedPeer()
  assert(peer:send(":1\r\n:2\r\n"))
  check.equal(client:hset("h", "field", 1), 1)
  check.equal(client:clientNoEvict("on"), 2)
  check.equal(received(peer), request("HSET", "h", "field", "1") .. request("CLIENTNOEVICT", "on"))
  check.equal(client._internal, nil, "names starting with _ are not commands")
  client:close()
  peer:close()
end)

check.test("requests: a pipeline sends every command in order", function()
  local client, peer = scriptedPeer()
  assert(peer:send("+OK\r\n$1\r\nv\r\n:3\r\n"))
  local positions = {}
  local replies = client:pipeline(function(p)
    positions[1] = p:set("k", "v")
    positions[2] = p:call("get", "k")
    positions[3] = p:rpush("l", 1, 2.5, "x")
  end)
  check.equal(positions, { 1, 2, 3 }, "positions returned while queueing")
  check.equal(replies, { "OK", "v", 3, n = 3 })
  check.equal(received(peer),
    request("SET", "k", "v") .. request("GET", "k") .. request("RPUSH", "l", "1", "2.5", "x"))
  client:close()
  peer:close()
end)

check.test("requests: bad arguments raise before anything is sent", function()
  local client, peer = scriptedPeer()
  local cases = {
    { "redis: bad argument #2 to SET (string or number expected, got nil)",
      function() client:set("k", nil) end },
    { "redis: bad argument #2 to SET (string or number expected, got table)",
      function() client:set("k", {}) end },
    { "redis: bad argument #1 to GET (string or number expected, got boolean)",
      function() client:get(true) end },
    { "redis: bad argument #3 to RPUSH (string or number expected, got nil)",
      function() client:rpush("k", "a", nil, "c") end },
    { "redis: bad argument #2 to INCRBYFLOAT (NaN is not a valid number)",
      function() client:incrbyfloat("k", 0 / 0) end },
    { "redis: bad argument #1 to ECHO (string or number expected, got function)",
      function() client:call("echo", print) end },
    { "redis: command name must be a non-empty string", function() client:call(nil) end },
    { "redis: command name must be a non-empty string", function() client:call("") end },
    { "redis: auth expects (password) or (username, password)", function() client:auth() end },
    { "redis: auth expects (password) or (username, password)",
      function() client:auth("a", "b", "c") end },
    { "redis: bad argument #1 to SELECT (string or number expected, got nil)",
      function() client:select() end },
    { "redis: bad argument #2 to SET (string or number expected, got nil)",
      function() client:pipeline(function(p) p:get("a") p:set("k", nil) end) end },
    { "redis: SUBSCRIBE cannot be pipelined",
      function() client:pipeline(function(p) p:subscribe("news") end) end },
    { "redis: pipeline expects a function", function() client:pipeline() end },
    { "redis: timeout must be a non-negative number of seconds",
      function() client:set_timeout(-1) end },
    { "redis: timeout must be a non-negative number of seconds",
      function() client:read_message("1") end },
  }
  for _, case in ipairs(cases) do
    check.raises(case[1], case[2])
  end
  check.equal(received(peer), "", "bytes sent")
  assert(peer:send("+PONG\r\n"))
  check.equal(client:ping(), "PONG", "the connection is still usable")
  client:close()
  peer:close()
end)

-- Replies ---------------------------------------------------------------------------

check.test("replies: every RESP2 type decoded", function()
  local cases = {
    { "+OK\r\n", "OK" },
    { "+\r\n", "" },
    { ":0\r\n", 0 },
    { ":-12\r\n", -12 },
    { ":9223372036854775807\r\n", math.maxinteger },
    { "$0\r\n\r\n", "" },
    { "$5\r\nhello\r\n", "hello" },
    { "$6\r\na\r\nb\0c\r\n", "a\r\nb\0c" },
    { "$-1\r\n", nil },
    { "*-1\r\n", nil },
    { "*0\r\n", {} },
    { "*3\r\n$1\r\na\r\n$-1\r\n:7\r\n", { "a", nil, 7 } },
    { "*3\r\n*2\r\n+x\r\n*0\r\n*-1\r\n*1\r\n*1\r\n:5\r\n", { { "x", {} }, nil, { { 5 } } } },
  }
  local client, peer = scriptedPeer()
  for _, case in ipairs(cases) do
    assert(peer:send(case[1]))
    check.equal(client:get("k"), case[2], string.format("reply %q", case[1]))
  end
  client:close()
  peer:close()
end)

check.test("replies: errors raised at the top, values inside arrays and pipelines", function()
  local client, peer = scriptedPeer()
  assert(peer:send("-ERR something failed\r\n"))
  check.raises("ERR something failed", client.get, client, "k")

  assert(peer:send("*2\r\n-ERR inner\r\n:1\r\n"))
  local reply = client:exec()
  check.equal(reply, { { err = "ERR inner" }, 1 })
  checkErrorValue(reply[1], "ERR inner")
  check.equal(redis.is_error(reply[2]), false)
  check.equal(redis.is_error("ERR inner"), false)

  assert(peer:send("+OK\r\n-WRONGTYPE no\r\n$-1\r\n"))
  local replies = client:pipeline(function(p)
    p:set("a", 1)
    p:incr("a")
    p:get("b")
  end)
  check.equal(replies, { "OK", { err = "WRONGTYPE no" }, nil, n = 3 })
  checkErrorValue(replies[2], "WRONGTYPE no")
  client:close()
  peer:close()
end)

check.test("replies: malformed replies close the connection", function()
  local cases = {
    { "?what\r\n", 'redis: protocol error: unexpected reply "?what"' },
    { "\r\n", 'redis: protocol error: unexpected reply ""' },
    { ":12a\r\n", 'redis: protocol error: "12a" is not an integer' },
    { "$3\r\nabcd\r\n", "redis: protocol error: bulk string not followed by CRLF" },
    { "$-2\r\n", "redis: protocol error: negative bulk string length -2" },
    { "*-5\r\n", "redis: protocol error: negative array length -5" },
    { "*2\r\n:1\r\n%1\r\n", 'redis: protocol error: unexpected reply "%1"' },
  }
  for _, case in ipairs(cases) do
    local client, peer = scriptedPeer()
    assert(peer:send(case[1]))
    check.raises(case[2], client.get, client, "k")
    check.raises("redis: connection closed", client.get, client, "k")
    peer:settimeout(5)
    local _, err = peer:receive("*a")
    check.equal(err, nil, "the peer sees the client hang up")
    peer:close()
  end
end)

check.test("replies: a peer hanging up raises connection closed", function()
  local cases = { "", "+O", "$10\r\nabc", "*3\r\n:1\r\n" }
  for _, partial in ipairs(cases) do
    local client, peer = scriptedPeer()
    assert(peer:send(partial))
    peer:close()
    check.raises("redis: connection closed", client.get, client, "k")
    check.raises("redis: connection closed", client.get, client, "k")
  end
end)

check.test("replies: no answer within the timeout raises and closes", function()
  local client, peer = scriptedPeer()
  client:set_timeout(0)
  check.raises("redis: timeout", client.get, client, "k")
  check.raises("redis: connection closed", client.get, client, "k")
  peer:close()
end)

check.test("requests: quit says QUIT and waits for the answer", function()
  local client, peer = scriptedPeer()
  assert(peer:send("+OK\r\n"))
  client:quit()
  peer:settimeout(timeout)
  check.equal(peer:receive("*a"), request("QUIT"), "everything sent before hanging up")
  check.raises("redis: connection closed", function() client:ping() end)
  peer:close()
end)

check.test("subscribe: confirmations, queued messages and a split first line", function()
  local client, peer = scriptedPeer()
  assert(peer:send("*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n*2\r\n$4\r\npong\r\n$0\r\n\r\n"))
  check.equal(client:subscribe("news"), 1)
  check.equal(received(peer), request("SUBSCRIBE", "news") .. request("PING"))

  -- A message that arrives before the confirmation is kept for read_message.
  assert(peer:send("*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nfirst\r\n"
    .. "*4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$6\r\nsecond\r\n"
    .. "*3\r\n$10\r\npsubscribe\r\n$2\r\nn*\r\n:2\r\n*2\r\n$4\r\npong\r\n$0\r\n\r\n"))
  check.equal(client:psubscribe("n*"), 2)
  check.equal(client:read_message(), { kind = "message", channel = "news", payload = "first" })
  check.equal(client:read_message(),
    { kind = "pmessage", pattern = "n*", channel = "news", payload = "second" })

  check.equal(client:read_message(0), nil, "nothing has arrived")
  assert(peer:send("*3"))
  check.equal(client:read_message(0), nil, "only part of the first line has arrived")
  assert(peer:send("\r\n$8\r\nsmessage\r\n$4\r\nnews\r\n$5\r\nthird\r\n"))
  check.equal(client:read_message(), { kind = "smessage", channel = "news", payload = "third" })

  assert(peer:send("-ERR bad pattern\r\n*2\r\n$4\r\npong\r\n$0\r\n\r\n"))
  check.raises("ERR bad pattern", client.punsubscribe, client, "[")
  check.equal(received(peer), request("PSUBSCRIBE", "n*") .. request("PING")
    .. request("PUNSUBSCRIBE", "[") .. request("PING"))
  client:close()
  peer:close()
end)

-- Against redis-server ---------------------------------------------------------------

check.test("server: set, get, del, integers and nil replies", function()
  local client = redis.connect("127.0.0.1", port)
  client:set_timeout(timeout)
  check.equal(client:flushall(), "OK")
  check.equal(client:set("greeting", "hello"), "OK")
  check.equal(client:get("greeting"), "hello")
  check.equal(client:get("missing"), nil)
  check.equal(client:incr("counter"), 1)
  check.equal(client:incrby("counter", 41), 42)
  check.equal(client:call("get", "counter"), "42")
  check.equal(client:del("greeting", "counter", "missing"), 2)
  check.equal(client:exists("greeting"), 0)
  client:close()
end)

check.test("server: values are binary-safe and numbers are sent as text", function()
  local client = connect()
  local bytes = {}
  for b = 0, 255 do
    bytes[#bytes + 1] = string.char(b)
  end
  local value = table.concat(bytes) .. "\r\n$-1\r\n"
  check.equal(client:set("binary", value), "OK")
  check.equal(client:get("binary"), value)
  check.equal(client:strlen("binary"), #value)

  check.equal(client:set("integral float", 3.0), "OK")
  check.equal(client:incrby("integral float", 2.0), 5)
  check.equal(client:set("fraction", 0.1), "OK")
  check.equal(client:incrbyfloat("fraction", 0.2), "0.3")
  check.equal(client:zadd("scores", math.huge, "top", -1.5, "low"), 2)
  check.equal(client:zrange("scores", 0, -1, "WITHSCORES"), { "low", "-1.5", "top", "inf" })
  check.equal(client:del("binary", "integral float", "fraction", "scores"), 4)
  client:close()
end)

check.test("server: error replies raise the server's text and keep the connection", function()
  local client = connect()
  client:rpush("a list", "x")
  local cases = {
    { "ERR unknown command 'NOSUCHCOMMAND', with args beginning with: 'a' 'b' ",
      function() client:nosuchcommand("a", "b") end },
    { "ERR wrong number of arguments for 'get' command", function() client:get() end },
    { "WRONGTYPE Operation against a key holding the wrong kind of value",
      function() client:get("a list") end },
    { "ERR value is not an integer or out of range", function() client:incrby("n", 1.5) end },
    { "MY failure", function() client:eval("return redis.error_reply('MY failure')", 0) end },
  }
  for _, case in ipairs(cases) do
    check.raises(case[1], case[2])
    check.equal(client:ping(), "PONG")
  end
  client:del("a list")
  client:close()
end)

check.test("server: arrays, holes, empty and nested arrays", function()
  local client = connect()
  check.equal(client:rpush("letters", "a", "b", "c"), 3)
  check.equal(client:lrange("letters", 0, -1), { "a", "b", "c" })
  check.equal(client:lrange("no such list", 0, -1), {})
  check.equal(client:hset("device", "name", "gw-1", "port", 22), 2)
  check.equal(client:hgetall("device"), { "name", "gw-1", "port", "22" })
  client:set("k1", "v1")
  client:set("k3", "v3")
  local values = client:mget("k1", "k2", "k3")
  check.equal({ values[1], values[2], values[3] }, { "v1", nil, "v3" })
  local nested = client:eval("return { 1, 'a', { 2, { 'deep', false } }, "
    .. "redis.status_reply('FINE'), redis.error_reply('MY failure') }", 0)
  check.equal(nested, { 1, "a", { 2, { "deep" } }, "FINE", { err = "MY failure" } })
  checkErrorValue(nested[5], "MY failure")
  check.equal(client:del("letters", "device", "k1", "k3"), 4)
  client:close()
end)

check.test("server: transactions, and the nil array of an aborted EXEC", function()
  local client, other = connect(), connect()
  check.equal(client:multi(), "OK")
  check.equal(client:set("tx", 1), "QUEUED")
  check.equal(client:incr("tx"), "QUEUED")
  check.equal(client:exec(), { "OK", 2 })

  check.equal(client:watch("tx"), "OK")
  check.equal(other:set("tx", "changed"), "OK")
  check.equal(client:multi(), "OK")
  check.equal(client:set("tx", "mine"), "QUEUED")
  check.equal(client:exec(), nil)
  check.equal(client:get("tx"), "changed")
  client:del("tx")
  client:close()
  other:close()
end)

check.test("server: select switches databases", function()
  local client, other = connect(), connect()
  check.equal(client:select(1), "OK")
  check.equal(client:set("where", "db one"), "OK")
  check.equal(other:get("where"), nil)
  check.equal(other:select("1"), "OK")
  check.equal(other:get("where"), "db one")
  check.equal(client:select(0), "OK")
  check.equal(client:get("where"), nil)
  check.raises("ERR DB index is out of range", client.select, client, 16)
  check.equal(other:del("where"), 1)
  client:close()
  other:close()
end)

check.test("server: auth with a password and with a user", function()
  local client = redis.connect{ host = "127.0.0.1", port = authPort, timeout = timeout }
  check.raises("NOAUTH Authentication required.", client.get, client, "k")
  check.raises("WRONGPASS invalid username-password pair or user is disabled.",
    client.auth, client, "wrong")
  check.equal(client:auth(password), "OK")
  check.equal(client:ping(), "PONG")
  check.equal(client:acl("SETUSER", "device", "on", ">device-pw", "~*", "&*", "+@all"), "OK")

  local user = redis.connect{ host = "127.0.0.1", port = authPort, timeout = timeout }
  check.raises("WRONGPASS invalid username-password pair or user is disabled.",
    user.auth, user, "device", "wrong")
  check.equal(user:auth("device", "device-pw"), "OK")
  check.equal(user:acl("WHOAMI"), "device")
  user:close()
  client:close()
end)

check.test("server: pipelines return every reply in place", function()
  local client = connect()
  client:set("text", "not a number")
  local positions = {}
  local replies = client:pipeline(function(p)
    positions[#positions + 1] = p:set("p1", "one")
    positions[#positions + 1] = p:get("p1")
    positions[#positions + 1] = p:incr("text")
    positions[#positions + 1] = p:get("missing")
    positions[#positions + 1] = p:rpush("plist", "a", "b")
    positions[#positions + 1] = p:lrange("plist", 0, -1)
  end)
  check.equal(positions, { 1, 2, 3, 4, 5, 6 })
  check.equal(replies, {
    "OK", "one", { err = "ERR value is not an integer or out of range" }, nil, 2, { "a", "b" },
    n = 6,
  })
  checkErrorValue(replies[3], "ERR value is not an integer or out of range")
  check.equal(client:pipeline(function() end), { n = 0 })

  -- A failing build function sends nothing.
  check.raises("stop", client.pipeline, client, function(p)
    p:set("never", 1)
    error("stop", 0)
  end)
  check.equal(client:get("never"), nil)
  check.equal(client:del("text", "p1", "plist"), 3)
  client:close()
end)

check.test("server: publish is seen by a subscriber on the unix socket", function()
  local subscriber = redis.connect{ path = unixPath, timeout = timeout }
  local publisher = connect()
  check.equal(subscriber:ping(), "PONG")
  check.raises("redis: read_message needs a subscription", subscriber.read_message, subscriber)

  check.equal(subscriber:subscribe("news", "alerts"), 2)
  check.equal(subscriber:psubscribe("device:*"), 3)
  check.equal(publisher:publish("news", "hello"), 1)
  check.equal(subscriber:read_message(), { kind = "message", channel = "news", payload = "hello" })
  check.equal(publisher:publish("device:42", "up"), 1)
  check.equal(subscriber:read_message(),
    { kind = "pmessage", pattern = "device:*", channel = "device:42", payload = "up" })
  check.equal(subscriber:read_message(0), nil)

  check.raises(subscribedMessage, subscriber.get, subscriber, "k")
  check.raises(subscribedMessage, subscriber.pipeline, subscriber, function(p) p:get("k") end)

  -- Published before the next SUBSCRIBE, so it arrives ahead of its confirmation.
  check.equal(publisher:publish("alerts", "disk full"), 1)
  check.equal(subscriber:subscribe("more"), 4)
  check.equal(subscriber:read_message(),
    { kind = "message", channel = "alerts", payload = "disk full" })

  check.equal(subscriber:unsubscribe(), 1)
  check.equal(publisher:publish("news", "nobody"), 0)
  check.equal(subscriber:punsubscribe(), 0)
  check.equal(subscriber:unsubscribe(), 0)
  check.raises("redis: read_message needs a subscription", subscriber.read_message, subscriber)
  check.equal(subscriber:get("news"), nil)
  subscriber:quit()
  publisher:close()
end)

check.test("server: host names are resolved", function()
  local client = redis.connect{ host = "localhost", port = port, timeout = timeout }
  check.equal(client:echo("resolved"), "resolved")
  client:close()
end)

check.test("server: a killed client connection raises connection closed", function()
  local victim, killer = connect(), connect()
  local id = victim:client("ID")
  check.equal(killer:client("KILL", "ID", id), 1)
  check.raises("redis: connection closed", victim.get, victim, "k")
  check.raises("redis: connection closed", victim.get, victim, "k")
  check.raises("redis: connection closed", victim.pipeline, victim, function(p) p:get("k") end)
  check.raises("redis: connection closed", victim.read_message, victim)
  killer:close()
end)

check.test("server: quit and close end the connection", function()
  local observer = connect()
  local function connected(name)
    return observer:client("LIST"):find(" name=" .. name .. " ", 1, true) ~= nil
  end
  local client = connect()
  check.equal(client:client("SETNAME", "quitting"), "OK")
  check.equal(connected("quitting"), true)
  client:quit()
  check.equal(connected("quitting"), false)
  check.raises("redis: connection closed", client.ping, client)
  client:quit()
  client:close()

  local closing = connect()
  closing:close()
  closing:close()
  check.raises("redis: connection closed", closing.ping, closing)
  observer:close()
end)

check.test("connect: failures and bad options", function()
  local free = unusedPort()
  local missing = unixPath .. ".missing"
  local cases = {
    { "redis: cannot connect to 127.0.0.1:" .. free .. ": connection refused",
      function() redis.connect("127.0.0.1", free) end },
    { "redis: cannot connect to " .. missing .. ": No such file or directory",
      function() redis.connect{ path = missing } end },
    { "redis: connect takes either path or host and port",
      function() redis.connect{ path = unixPath, host = "127.0.0.1" } end },
    { "redis: host must be a string", function() redis.connect{ host = 127 } end },
    { "redis: port must be a number", function() redis.connect("127.0.0.1", "http") end },
    { "redis: path must be a string", function() redis.connect{ path = true } end },
    { "redis: timeout must be a non-negative number of seconds",
      function() redis.connect{ port = port, timeout = -1 } end },
  }
  for _, case in ipairs(cases) do
    check.raises(case[1], case[2])
  end
end)

-- Last: stops the password-protected server.
check.test("server: a server going away raises connection closed", function()
  local stopper = redis.connect{ host = "127.0.0.1", port = authPort, timeout = timeout }
  local bystander = redis.connect{ host = "127.0.0.1", port = authPort, timeout = timeout }
  stopper:auth(password)
  bystander:auth(password)
  check.raises("redis: connection closed", stopper.shutdown, stopper, "NOSAVE")
  check.raises("redis: connection closed", bystander.get, bystander, "k")
  check.raises("redis: cannot connect to 127.0.0.1:" .. authPort .. ": connection refused",
    function() redis.connect("127.0.0.1", authPort) end)
end)

check.finish()
