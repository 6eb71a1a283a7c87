-- The LuaJIT peer of the fib benchmark: fib(N) run COUNT times after one
-- warm-up run; prints the processor time of the runs in nanoseconds.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local n, count = tonumber(arg[1]), tonumber(arg[2])
local r = fib(n)
local start = os.clock()
for _ = 1, count do r = fib(n) end
local ns = (os.clock() - start) * 1e9
if r < 0 then print("impossible") end
print(string.format("%.0f", ns))
