-- One runtime call per request, as a signed-in page sends it (POST with the envelope in CALL_BODY,
-- the page runtime's headers, a call id of its own per request as the page runtime makes them);
-- counts answers that are not 200.
wrk.method = "POST"
local body = os.getenv("CALL_BODY")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Origin"] = "https://tarnwick.tailnet.test"
wrk.headers["x-tarnwick-browser-compatibility"] = "2:bench"
wrk.headers["x-tarnwick-client-id"] = "bench-client"

local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

local seq = 0
function request()
  seq = seq + 1
  local call = body:gsub('"callId":""', '"callId":"bench-client-' .. id .. '-' .. seq .. '"', 1)
  return wrk.format(nil, nil, nil, call)
end

bad = 0
function response(status, headers, body)
  if status ~= 200 or #body == 0 then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + t:get("bad") end
  io.write(string.format("bad=%d\n", failed))
end
