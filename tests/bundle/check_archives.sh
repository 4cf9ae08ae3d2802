#!/usr/bin/env bash
# Random archives from the bundle's ZIP writer, read back by unzip -t,
# zipinfo, Python's zipfile and Node's zlib. Usage:
#   check_archives.sh GENERATOR COUNT [SEED]
# The suite runs a short form; scripts/soak-bundle-archives runs 1,000.
set -euo pipefail
generator="$1"
count="$2"
seed="${3:-1}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in unzip zipinfo python3 node; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$generator" "$dir" "$count" "$seed"
for ((n = 0; n < count; n++)); do
  archive="$dir/archive.$n.zip"
  if ! unzip -tqq "$archive" >"$dir/unzip.err" 2>&1; then
    # unzip calls an archive without members empty and says so with code 1.
    if ! grep -q "zipfile is empty" "$dir/unzip.err"; then
      echo "unzip -t refused archive.$n.zip (seed $seed)"; cat "$dir/unzip.err"; exit 1
    fi
  fi
  if ! zipinfo "$archive" >"$dir/zipinfo.out" 2>&1 && ! grep -q "Empty zipfile" "$dir/zipinfo.out"; then
    echo "zipinfo refused archive.$n.zip (seed $seed)"; cat "$dir/zipinfo.out"; exit 1
  fi
done
python3 "$here/check_archives.py" "$dir" "$count"
node "$here/check_archives.js" "$dir" "$count"
echo "$count passed, 0 failed"
