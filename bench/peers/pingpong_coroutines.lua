-- The LuaJIT peer of bench_programs' ping_pong. Lua has no processes: the
-- partner is a coroutine, and a round trip is one resume that hands it the
-- value and one yield that hands the value back.
--
--   luajit pingpong_coroutines.lua COUNT
--
-- runs COUNT round trips, each answer checked, and prints the processor time
-- they took in nanoseconds.
local count = tonumber(arg[1])
local pong = coroutine.wrap(function(value)
  while true do value = coroutine.yield(value) end
end)
local start = os.clock()
for i = 1, count do
  if pong(i) ~= i then error("wrong answer") end
end
print(string.format("%.0f", (os.clock() - start) * 1e9))
