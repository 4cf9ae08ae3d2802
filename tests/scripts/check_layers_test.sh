#!/usr/bin/env bash
# scripts/check-layers on made-up trees: an upward include (quoted, angled,
# relative or in any source suffix) and a folder with no place in the order
# fail it, as does an include of the workspace's private state from outside
# its sources; includes that run down or stay in their folder pass.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/base" "$tree/orchestrator" "$tree/tests"
printf '#include "base/a.h"\n' > "$tree/orchestrator/b.cpp"
printf '#pragma once\n#include <vector>\n' > "$tree/base/a.h"
# Tests stand outside the order and may include anything.
printf '#include "orchestrator/b.h"\n' > "$tree/tests/t.cpp"
python3 "$check" "$tree" || { echo "a downward include was refused"; exit 1; }

printf '#pragma once\n  # include "orchestrator/b.h"\n' > "$tree/base/a.h"
if out="$(python3 "$check" "$tree")"; then echo "an upward include passed"; exit 1; fi
grep -q 'base/a.h:2: includes orchestrator/b.h (orchestrator), a layer above base' <<<"$out" \
  || { echo "unexpected report: $out"; exit 1; }

# No other spelling slips past: angle brackets, a path relative to the
# including file, a file of another suffix.
printf '#pragma once\n#include <orchestrator/b.h>\n' > "$tree/base/a.h"
if out="$(python3 "$check" "$tree")"; then echo "an angled upward include passed"; exit 1; fi
grep -q 'base/a.h:2: includes orchestrator/b.h (orchestrator), a layer above base' <<<"$out" \
  || { echo "unexpected report: $out"; exit 1; }
printf '#pragma once\n#include "../orchestrator/b.h"\n' > "$tree/base/a.h"
if out="$(python3 "$check" "$tree")"; then echo "a relative upward include passed"; exit 1; fi
grep -q 'base/a.h:2: includes orchestrator/b.h (orchestrator), a layer above base' <<<"$out" \
  || { echo "unexpected report: $out"; exit 1; }
printf '#pragma once\n' > "$tree/base/a.h"
printf '#include "orchestrator/b.h"\n' > "$tree/base/table.inc"
if out="$(python3 "$check" "$tree")"; then echo "an upward include in a .inc file passed"; exit 1; fi
grep -q 'base/table.inc:1: includes orchestrator/b.h' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
rm "$tree/base/table.inc"
# A name of the file's own folder, and a system header, are no layer's.
printf '#pragma once\n#include "c.h"\n#include <vector>\n#include "vendor.h"\n' > "$tree/base/a.h"
printf '#pragma once\n' > "$tree/base/c.h"
python3 "$check" "$tree" || { echo "an include of the own folder was refused"; exit 1; }

# The state behind the workspace is private to the orchestrator's sources:
# one of them may include it; a header, a higher layer or a test may not.
printf '#pragma once\n' > "$tree/base/a.h"
printf '#pragma once\n' > "$tree/orchestrator/workspaceimpl.h"
mkdir -p "$tree/orchestrator/routing" "$tree/ai"
printf '#include "orchestrator/workspaceimpl.h"\n' > "$tree/orchestrator/routing/jobs.cpp"
python3 "$check" "$tree" || { echo "the workspace's own source was refused its state"; exit 1; }
for includer in orchestrator/routing/part.h ai/query.cpp tests/t.cpp; do
  printf '#include "orchestrator/workspaceimpl.h"\n' > "$tree/$includer"
  if out="$(python3 "$check" "$tree")"; then echo "$includer reached the workspace's state"; exit 1; fi
  grep -q "$includer:1: includes orchestrator/workspaceimpl.h, private to the sources of orchestrator" <<<"$out" \
    || { echo "unexpected report: $out"; exit 1; }
  rm "$tree/$includer"
done
printf '#include "orchestrator/b.h"\n' > "$tree/tests/t.cpp"

# The cache reaches the clangd engine only through the engine's layout, though
# the order alone would let it include the engine's headers.
mkdir -p "$tree/engine/clangd" "$tree/orchestrator/cache" "$tree/orchestrator/routing"
printf '#pragma once\n' > "$tree/engine/clangd/process.h"
printf '#include "engine/clangd/process.h"\n' > "$tree/orchestrator/routing/route.cpp"
python3 "$check" "$tree" || { echo "another part of the orchestrator was refused the clangd engine"; exit 1; }
printf '#include "engine/clangd/process.h"\n' > "$tree/orchestrator/cache/sweep.cpp"
if out="$(python3 "$check" "$tree")"; then echo "the cache reached the clangd engine"; exit 1; fi
grep -q 'orchestrator/cache/sweep.cpp:1: includes engine/clangd/process.h; orchestrator/cache reaches engine/clangd only through engine/disklayout.h' <<<"$out" \
  || { echo "unexpected report: $out"; exit 1; }
rm "$tree/orchestrator/cache/sweep.cpp" "$tree/orchestrator/routing/route.cpp"

mkdir -p "$tree/newfolder"
printf 'int x;\n' > "$tree/newfolder/x.cpp"
if out="$(python3 "$check" "$tree")"; then echo "an unlisted folder passed"; exit 1; fi
grep -q 'newfolder/x.cpp: its folder has no place' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
echo "ok"
