#!/usr/bin/env bash
# The changed clangd's own check of the example modules project's main file,
# traced: the check passes, and every preamble span of the trace names the
# file whole (a span's arguments are written when its last context ends,
# which may be long after the call that made it).
#
# Usage: check_example.sh <clangd> <repository root>
set -euo pipefail
clangd="$(realpath -m "$1")" root="$(realpath -m "$2")"
if [[ ! -x $clangd ]]; then
  echo "not built: $clangd"
  exit 77
fi
# shellcheck source=example_copy.sh
. "$(dirname "${BASH_SOURCE[0]}")/example_copy.sh"
example_copy "$root"

status=0
(cd "$example" && TMPDIR="$top/tmp" HOME="$top/home" XDG_CACHE_HOME="$top/home/.cache" \
  CLANGD_TRACE="$top/trace.json" "$clangd" --check="$main" --compile-commands-dir="$example" \
  --experimental-modules-support --log=info) > "$top/check.log" 2>&1 || status=$?
if ((status != 0)); then
  cat "$top/check.log"
  echo "clangd --check of $main exited with status $status"
  exit 1
fi

files="$(jq -r '.traceEvents[] | select(.ph == "X" and .name == "BuildPreamble") | .args.File' \
  "$top/trace.json")" || { echo "the trace is not JSON"; exit 1; }
if [[ -z $files ]]; then
  echo "the trace has no BuildPreamble span"
  exit 1
fi
if grep -vxF "$main" <<<"$files"; then
  echo "a BuildPreamble span names the file otherwise than $main (above)"
  exit 1
fi
echo "$(wc -l <<<"$files") BuildPreamble spans, each naming $main"
