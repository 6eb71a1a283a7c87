-- The LuaJIT peer of bench_programs' ring. Lua has no processes: the ring is
-- 10 000 coroutines, each of which takes the token when resumed and yields it
-- back, and one loop resumes them in turn, so that a pass is 10 000 resumes
-- and yields; there are no mailboxes.
--
--   luajit ring_coroutines.lua COUNT
--
-- builds the ring (not counted), passes the token around it COUNT times, and
-- prints the processor time of the passes in nanoseconds.
local nodes, count = 10000, tonumber(arg[1])
local ring = {}
for i = 1, nodes do
  ring[i] = coroutine.wrap(function(token)
    while true do token = coroutine.yield(token) end
  end)
end
local start = os.clock()
for pass = count, 1, -1 do
  local token = pass
  for i = 1, nodes do token = ring[i](token) end
  if token ~= pass then error("token lost") end
end
print(string.format("%.0f", (os.clock() - start) * 1e9))
