-- Reconfiguration lambda, run by the Lambda service whenever a device is
-- reconfigured: every service instance of the device that names a port in its
-- metadata gets a dashboard URL and an HTTP endpoint on that port.
function handler(event)
  local config = event.config
  config.endpoints = config.endpoints or {}
  for _, instance in ipairs(config.serviceInstances or {}) do
    local port = instance.metadata and instance.metadata.port
    if port then
      instance.dashboardUrl = "http://" .. event.deviceId .. ".local:" .. port .. "/"
      table.insert(config.endpoints, {
        id = "ep-" .. instance.id .. "-dashboard",
        name = "dashboard",
        ownerServiceInstanceId = instance.id,
        serviceInstanceId = instance.id,
        deviceId = event.deviceId,
        tcp = { port = tonumber(port) },
        supportedProtocolSchemes = { "http" },
      })
    end
  end
  return config
end
