-- Returns the page unchanged. Replace this script to change it.
return function(p)
  return p.text
end
