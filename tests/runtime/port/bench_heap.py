#!/usr/bin/env python3
# The heap benchmark's measuring half: the lua and sqlite images over the heap
# and over the C library's allocator, each run --runs times with --scale work,
# medians in milliseconds and their ratio. scripts/bench-heap builds the
# images first; the tests run the short form (--runs 1 --scale 1, the Linux
# loader only).
# Usage: bench_heap.py <native build> <windows build> <0|1: under Wine too> [--runs N] [--scale N]
import os, statistics, subprocess, sys, tempfile, time

native, windows, wine = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
args = sys.argv[4:]
runs = int(args[args.index("--runs") + 1]) if "--runs" in args else 5
scale = int(args[args.index("--scale") + 1]) if "--scale" in args else 10

work = tempfile.mkdtemp(prefix="bench-heap-")
lua = os.path.join(work, "churn.lua")
with open(lua, "w") as f:
    f.write(f"""local total = 0
for round = 1, {scale} * 20 do
  local t = {{}}
  for i = 1, 5000 do t[i] = {{i, tostring(i) .. "-" .. round, {{x = i}}}} end
  table.sort(t, function(a, b) return a[2] < b[2] end)
  local parts = {{}}
  for i = 1, #t, 7 do parts[#parts + 1] = t[i][2] end
  total = total + #table.concat(parts, ",")
end
print(total)
""")
sql = os.path.join(work, "churn.sql")
with open(sql, "w") as f:
    f.write(f"""CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {scale} * 5000)
INSERT INTO t SELECT i, printf('%08d-%s', (i * 7919) % 100003, hex(randomblob(8))), zeroblob(i % 300) FROM n;
CREATE INDEX tb ON t(b);
SELECT count(*), sum(length(b)) FROM (SELECT b FROM t ORDER BY b DESC);
DELETE FROM t WHERE a % 3 = 0;
SELECT count(*) FROM t;
""")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def time_one(command, stdin=None):
    best = []
    for _ in range(runs):
        with open(stdin) if stdin else open(os.devnull) as given:
            start = time.perf_counter()
            done = subprocess.run(command, stdin=given, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            best.append((time.perf_counter() - start) * 1000)
        if done.returncode != 0:
            sys.exit(f"bench-heap: {' '.join(command)} exited with {done.returncode}: {done.stderr.decode()[-400:]}")
    return statistics.median(best)


loaders = [("qvload", lambda image, *rest: [os.path.join(native, "runner", "qvload"), image, *rest],
            os.path.join(native, "tests", "runtime", "port"), lambda p: p)]
if wine:
    qvrun = os.path.join(windows, "qvrun.exe")
    loaders.append(("qvrun.exe (Wine)", lambda image, *rest: ["wine", qvrun, image, *rest],
                    os.path.join(windows, "port_tests"), windows_path))
print(f"{'loader':18} {'program':7} {'libc heap ms':>13} {'mimalloc ms':>12} {'ratio':>6}")
for name, command, folder, path in loaders:
    for program, rest, stdin in (("lua", [path(lua)], None), ("sqlite", [":memory:"], sql)):
        plain = time_one(command(path(os.path.join(folder, f"{program}_libc_heap.qve")), *rest), stdin)
        heap = time_one(command(path(os.path.join(folder, f"{program}.qve")), *rest), stdin)
        print(f"{name:18} {program:7} {plain:13.0f} {heap:12.0f} {heap / plain:6.2f}")
