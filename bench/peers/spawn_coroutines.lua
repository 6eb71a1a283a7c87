-- The LuaJIT peer of bench_programs' spawn. Lua has no processes: 100 000
-- coroutines are created, then each is resumed once and ends, answering a
-- value that the loop counts; there is no scheduler and no mailbox.
--
--   luajit spawn_coroutines.lua COUNT
--
-- does that COUNT times and prints the processor time it took in
-- nanoseconds.
local spawned, count = 100000, tonumber(arg[1])
local function body() return true end
local start = os.clock()
for _ = 1, count do
  local started = {}
  for i = 1, spawned do started[i] = coroutine.create(body) end
  local ended = 0
  for i = 1, spawned do
    local ok, value = coroutine.resume(started[i])
    if ok and value then ended = ended + 1 end
  end
  if ended ~= spawned then error("a coroutine failed") end
end
print(string.format("%.0f", (os.clock() - start) * 1e9))
