-- Exercises the interpreter's libraries the way programs do: tables and
-- sorting, strings and patterns, coroutines, errors, numbers, and the os
-- and io libraries over real files. Its output must not depend on where it
-- runs: the test compares it with the same interpreter built for the host.

local function show(label, ...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring(select(i, ...)) end
  print(label .. ": " .. table.concat(parts, " "))
end

-- Tables.
local t = {}
for i = 1, 1000 do t[i] = (i * 7919) % 1009 end
table.sort(t)
show("sorted", t[1], t[500], t[1000], #t)
local words = {"pear", "apple", "fig", "banana"}
table.sort(words, function(a, b) return #a < #b or (#a == #b and a < b) end)
show("words", table.concat(words, ","))
table.insert(words, 2, "kiwi")
show("removed", table.remove(words), table.remove(words, 1), #words)
local map, count = {}, 0
for i = 1, 5000 do map["k" .. i] = i end
for k, v in pairs(map) do count = count + v end
show("map", count, map.k4321)
show("unpack", table.unpack({1, 2, 3}))
show("move", table.concat(table.move({1, 2, 3, 4}, 2, 4, 1), ","))

-- Strings.
local s = "The quick brown fox jumps over the lazy dog"
show("upper", s:upper())
show("find", s:find("fox"), s:match("(%a+) dog"))
show("gsub", s:gsub("%w+", function(w) return #w end))
show("format", string.format("%5.2f|%-6s|%x|%q|%g", math.pi, "ab", 255, "a\nb", 1e20))
show("rep", ("ab"):rep(3, "-"), ("x"):byte(), string.char(72, 105))
local fields = {}
for k, v in ("a=1, b=22, c=333"):gmatch("(%w+)=(%w+)") do fields[#fields + 1] = k .. v end
show("gmatch", table.concat(fields, " "))
show("utf8", utf8.len("häll€"), utf8.char(0x20AC), #utf8.char(0x1F600))
show("pack", string.unpack("<i4 z", string.pack("<i4 z", -2, "zed")))

-- Coroutines.
local producer = coroutine.wrap(function()
  for i = 1, 3 do coroutine.yield(i * i) end
  return "done"
end)
show("coroutine", producer(), producer(), producer(), producer())
local co = coroutine.create(function(a, b)
  local c = coroutine.yield(a + b)
  error("inside " .. c)
end)
show("resume", coroutine.resume(co, 2, 3))
show("failed", coroutine.resume(co, "x"))
show("status", coroutine.status(co))

-- Errors and numbers.
local ok, raised = pcall(error, {code = 7})
show("pcall", ok, raised.code)
show("xpcall", xpcall(function() return nil + 1 end, function(m) return (m:gsub("^.-:%d+: ", "")) end))
show("integers", math.maxinteger, math.mininteger, 7 // 2, -7 // 2, 7 % -3, 2^53)
show("floats", math.floor(-3.5), math.ceil(-3.5), math.fmod(7, 3), math.tointeger(3.0), 0.1 + 0.2)
show("math", math.sqrt(2), math.sin(1), math.exp(1), math.log(100, 10))
show("tostring", tostring(1e300 * 1e10), tostring(-(0/0)) ~= nil, 10 / 3)

-- os.
show("getenv", os.getenv("EXERCISE_VARIABLE"), os.getenv("EXERCISE_SURELY_NOT_SET"))
show("time", type(os.time()), os.time({year = 2020, month = 1, day = 1, hour = 12}) > 0)
show("date", os.date("!%Y-%m-%d %H:%M:%S", 86400 * 365))
show("clock", type(os.clock()))

-- io, over files in the working folder.
local name = "exercise.scratch.txt"
local f = assert(io.open(name, "w"))
for i = 1, 100 do f:write(string.format("line %03d\n", i)) end
f:close()
local lines = 0
for line in io.lines(name) do lines = lines + 1 end
show("lines", lines)
f = assert(io.open(name, "r"))
show("read", f:read("l"), f:seek("cur"), f:seek("set", 90), f:read(4), f:seek("end"))
f:close()
f = assert(io.open(name, "a+"))
f:write("appended\n")
f:seek("set", 0)
show("appended", #f:read("a"))
f:close()
local moved = name .. ".moved"
show("rename", os.rename(name, moved), io.open(name) == nil)
show("remove", os.remove(moved), select(2, os.remove(moved)) ~= nil)
io.write("written by io.write\n")
io.stdout:write("through io.stdout\n")
