#!/usr/bin/env bash
# The payload's clangd finds its resource directory beside it, as
# scripts/build-clangd lays it out: a file that needs the compiler's own
# headers checks clean with a command that names none, with no clang, gcc or
# cc on PATH to fall back on, and clangd says nothing of a missing folder.
#
# Usage: resource_dir.sh <payload clangd>
set -euo pipefail
clangd="$1"
if [[ ! -x $clangd ]]; then
  echo "not built: $clangd"
  exit 77
fi
clangd="$(realpath "$clangd")"
major="$("$clangd" --version | sed -n 's/.*clangd version \([0-9]*\)\..*/\1/p' | head -n1)"
resources="$(realpath -m "$(dirname "$clangd")/../lib/clang/$major")"

top="$(mktemp -d)"
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/project" "$top/bin" "$top/home"
ln -s "$(command -v clang++-22)" "$top/bin/clang++-22"
cat >"$top/project/main.cpp" <<'EOF'
#include <stddef.h>
struct S {
  char a;
  max_align_t b;
};
static_assert(offsetof(S, b) == alignof(max_align_t));
int main() { return 0; }
EOF
cat >"$top/project/compile_commands.json" <<EOF
[{"directory": "$top/project", "file": "main.cpp", "arguments": ["clang++-22", "-std=c++23", "-c", "main.cpp"]}]
EOF

status=0
(cd "$top/project" && PATH="$top/bin" HOME="$top/home" XDG_CACHE_HOME="$top/home/.cache" TMPDIR="$top" \
  "$clangd" --check=main.cpp --compile-commands-dir="$top/project" --log=verbose) >"$top/check.log" 2>&1 ||
  status=$?
failed=0
fail() {
  echo "$1"
  failed=1
}
((status == 0)) || fail "clangd --check exited with status $status"
if grep -E "resource directory .*doesn't exist|Failed to auto-detect resource directory" "$top/check.log"; then
  fail "clangd did not find the resource directory beside it (above)"
fi
grep -qF -- "-resource-dir=$resources" "$top/check.log" ||
  fail "the command was not given the resource directory $resources"
if ((failed)); then
  cat "$top/check.log"
  exit 1
fi
echo "clangd $major checks with the resource directory $resources"
