-- An empty answer forwards the chat message to the game unchanged.
return function(p)
  return ""
end
