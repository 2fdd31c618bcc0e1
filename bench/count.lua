-- wrk's reporter: only answers with status 200 and the page's mark (BENCH_MARK) count as
-- done; one RESULT line for the bench to read.
local threads = {}
local mark = os.getenv("BENCH_MARK")
function setup(thread) table.insert(threads, thread) end
function init(args) good = 0; bad = 0 end
function response(status, headers, body)
  if status == 200 and (mark == nil or (body and body:find(mark, 1, true))) then good = good + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("RESULT %.3f %d %d %d %.3f %.3f %.3f\n", summary.duration / 1e6, g, b, errors,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000))
end
