-- The "every minute" trigger: fires the device's lambdas of this trigger
-- type once a minute, with the time of the tick.
return function(fire)
  fire({ at = os.time() })
end
