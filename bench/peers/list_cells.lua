-- The LuaJIT peer of bench_programs' list: a singly linked list of 1 000 000
-- integers built of two-field tables {head, tail}, then its reverse built of
-- new cells, as an immutable list is reversed.
--
--   luajit list_cells.lua COUNT
--
-- does that COUNT times, the head of each reverse checked, and prints the
-- processor time it took in nanoseconds.
local length, count = 1000000, tonumber(arg[1])

-- seq: [1, ..., n].
local function seq(n)
  local list = nil
  for i = n, 1, -1 do list = {i, list} end
  return list
end

local function reverse(list)
  local acc = nil
  while list do
    acc = {list[1], acc}
    list = list[2]
  end
  return acc
end

local start = os.clock()
for _ = 1, count do
  if reverse(seq(length))[1] ~= length then error("wrong reverse") end
end
print(string.format("%.0f", (os.clock() - start) * 1e9))
