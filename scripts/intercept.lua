-- Fetches the page the browser asked for, with its parameters. Replace this
-- script to take over requests while automation is on.
return function(p)
  local params = loadstring(parse_table_string(p.raw_input_params))()
  if p.request_type == "POST" then
    -- The query's pairs come first in the list; they go into the body too,
    -- since a script's address carries no query.
    return submit_page("POST", p.requestpath, params)
  elseif p.requestquery == "" then
    return submit_page("GET", p.requestpath)
  else
    return submit_page("GET", p.requestpath, params)
  end
end
