-- Parses a finished play log into the document that is shown and uploaded.
-- This default records nothing.
return function()
  return {}
end
