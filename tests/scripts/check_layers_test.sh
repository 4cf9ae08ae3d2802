#!/usr/bin/env bash
# scripts/check-layers on made-up trees: an upward include and a folder with
# no place in the order fail it; includes that run down pass.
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

printf '#pragma once\n' > "$tree/base/a.h"
mkdir -p "$tree/newfolder"
printf 'int x;\n' > "$tree/newfolder/x.cpp"
if out="$(python3 "$check" "$tree")"; then echo "an unlisted folder passed"; exit 1; fi
grep -q 'newfolder/x.cpp: its folder has no place' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
echo "ok"
