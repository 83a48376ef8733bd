-- Runs on every device when its agent starts: logs the boot event in
-- readable form.
local inspect = require("inspect")

return function(event)
  print("agent started: " .. inspect(event, { depth = 2 }))
end
