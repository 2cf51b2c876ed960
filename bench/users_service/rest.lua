-- wrk script of rest.sh. CALL picks the request:
--   login  POST /api/auth/login of the bench account (EMAIL, PASSWORD)
--   move   POST /api/teams/{id}/actions of a random team out of TEAMS (TEAM_PASSWORD, CODE)
--   mcp    the same move as an agent makes it: the MCP tool make_move on /api/mcp, in the
--          session MCP_SESSION
--   me     GET /api/users/me with the access token TOKEN
-- Every answer must be HTTP 200 with an empty "error" (a log-in also with a token; a tool call
-- a result that is no error); done() prints "bad N" with the number of answers that were not.
local call = os.getenv("CALL") or "login"
local teams = tonumber(os.getenv("TEAMS") or "1")

bad = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 1000003)
  if call == "login" then
    wrk.method = "POST"
    wrk.path = "/api/auth/login"
    wrk.headers["Content-Type"] = "application/json"
    wrk.body = string.format('{"email":"%s","password":"%s"}', os.getenv("EMAIL"), os.getenv("PASSWORD"))
  elseif call == "me" then
    wrk.path = "/api/users/me"
    wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
  end
end

local password, code = os.getenv("TEAM_PASSWORD"), os.getenv("CODE")
if call == "move" then
  local headers = {["Content-Type"] = "application/json"}
  local body = string.format('{"password":"%s","code":"%s"}', password, code)
  function request()
    return wrk.format("POST", "/api/teams/" .. math.random(1, teams) .. "/actions", headers, body)
  end
elseif call == "mcp" then
  local headers = {["Content-Type"] = "application/json", ["Accept"] = "application/json, text/event-stream",
                   ["Mcp-Session-Id"] = os.getenv("MCP_SESSION")}
  local body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"make_move","arguments":' ..
                   '{"team_id":%d,"password":"' .. password .. '","code":"' .. code .. '"}}}'
  function request()
    return wrk.format("POST", "/api/mcp", headers, string.format(body, math.random(1, teams)))
  end
end

local function good(status, body)
  if status ~= 200 then return false end
  if call == "mcp" then
    return body:find('"result":{"content"', 1, true) and not body:find('"isError":true', 1, true)
  end
  return body:find('"error":""', 1, true) and (call ~= "login" or body:find('"accessToken":"ey', 1, true))
end

function response(status, headers, body)
  if not good(status, body) then bad = bad + 1 end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do
    n = n + t:get("bad")
  end
  io.write(string.format("bad %d\n", n))
end
