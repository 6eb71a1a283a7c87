-- The LuaJIT peer of bench_programs' maps: a table of the keys k * 1000003
-- => k for k in 1 .. 100 000, built from an empty table by one insertion at
-- a time (the keys are spread out, so they live in its hash part), then
-- every key looked up and its value checked.
--
--   luajit map_keys.lua COUNT
--
-- does that COUNT times and prints the processor time it took in
-- nanoseconds.
local keys, count = 100000, tonumber(arg[1])
local start = os.clock()
for _ = 1, count do
  local map = {}
  for k = keys, 1, -1 do map[k * 1000003] = k end
  for k = keys, 1, -1 do
    if map[k * 1000003] ~= k then error("key lost") end
  end
end
print(string.format("%.0f", (os.clock() - start) * 1e9))
