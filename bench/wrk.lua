-- Requests for wrk, written in full by the benchmark scripts (bench/lib.sh, write_request): the
-- directory named by KV_WRK_REQUESTS holds the files 1, 2, ... n, each one raw HTTP request.
-- Every request sent is one of them, picked uniformly at random, as pgbench picks one of its
-- scripts per transaction; the texts are read once per thread, so sending costs no Lua work.

local dir = os.getenv("KV_WRK_REQUESTS")
local requests = {}
local threads = 0

-- Runs in wrk's main state; each thread gets its own seed (a global of the thread's state).
function setup(thread)
  threads = threads + 1
  thread:set("thread_seed", threads)
end

function init(args)
  math.randomseed((thread_seed or 0) * 7919 + os.time())
  local n = 1
  while true do
    local f = io.open(dir .. "/" .. n, "rb")
    if not f then break end
    requests[n] = f:read("*a")
    f:close()
    n = n + 1
  end
  if #requests == 0 then error("no requests in " .. tostring(dir)) end
end

function request()
  return requests[math.random(#requests)]
end
