-- Runs once a minute on devices tagged "sensors": reads the Sense HAT's
-- temperature and publishes it on the device's local Redis.
local redis = require("redis")

return function(event)
  local f = io.open("/sys/class/thermal/thermal_zone0/temp")
  if not f then return end
  local millicelsius = tonumber(f:read("l"))
  f:close()
  local client = redis.connect("127.0.0.1", 6379)
  client:publish("sensors:temperature", string.format("%d %.1f", event.at, millicelsius / 1000))
  client:quit()
end
