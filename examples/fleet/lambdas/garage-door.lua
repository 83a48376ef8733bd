-- Runs once a minute on the garage pi: keeps the door's state in the
-- device's local Redis and logs changes.
local inspect = require("inspect")
local redis = require("redis")

return function(event)
  local f = io.open("/sys/class/gpio/gpio17/value")
  if not f then return end
  local state = f:read("l") == "1" and "open" or "closed"
  f:close()
  local client = redis.connect("127.0.0.1", 6379)
  local previous = client:getset("garage:door", state)
  if previous ~= state then
    print("garage door " .. inspect({ from = previous, to = state, at = event.at }))
  end
  client:quit()
end
