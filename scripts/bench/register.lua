-- Re-registrations of nodes FIRST .. FIRST+COUNT-1, in turn; the first 1,000
-- remote IDs are password-protected, as in bench-server's population.
local first = tonumber(os.getenv("FIRST") or "1")
local count = tonumber(os.getenv("COUNT") or "10000")
local next_index = 0
local headers = {["Content-Type"] = "application/json"}

request = function()
  local id = first + (next_index % count)
  next_index = next_index + 1
  local body
  if id <= 1000 then
    body = string.format('{"remote_id":%d,"display_name":"node-%d","require_password":true,"password":"pw-%d"}', id, id, id)
  else
    body = string.format('{"remote_id":%d,"display_name":"node-%d","require_password":false}', id, id)
  end
  return wrk.format("POST", "/v1/nodes/register", headers, body)
end
