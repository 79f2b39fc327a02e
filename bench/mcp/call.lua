-- One tools/call per request, as a CLI sends it, with the body in the file CALL_BODY_FILE (a
-- get_topic call whose "name" is real text of some size); counts answers that are not a
-- successful tool result, and prints the latency percentiles in microseconds.
wrk.method = "POST"
local f = assert(io.open(os.getenv("CALL_BODY_FILE"), "rb"))
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

bad = 0
function response(status, headers, body)
  if status ~= 200 or not body:find('Topic ', 1, true) or body:find('"isError"', 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + t:get("bad") end
  io.write(string.format("requests=%d p50_us=%d p99_us=%d bad=%d errors=%d\n", summary.requests,
    latency:percentile(50), latency:percentile(99), failed,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout))
end
