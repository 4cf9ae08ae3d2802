#!/usr/bin/env bash
# A profiled run of an image reports the port's counters: runs the image
# under qvrun.exe with QVRUN_PROF asking for counters into a fresh folder and
# reads the report with jq. The C++ image allocates, frees, maps and waits.
# Arguments: qvrun.exe, the Wine prefix, the image's folder, the image.
set -euo pipefail
qvrun="$1" image_dir="$3" image="$4"
export WINEPREFIX="${WINEPREFIX:-$2}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cd "$image_dir"
QVRUN_PROF="counters:Z:${out//\//\\}" wine "$qvrun" "$image" </dev/null >"$out/run.log" 2>&1 || {
  echo "the profiled run failed:"; cat "$out/run.log"; exit 1; }
reports=("$out"/qvprof-*.json)
[[ -f "${reports[0]}" ]] || { echo "no report in $out"; ls -l "$out"; exit 1; }
jq -e '
  (.counters | map({(.name): .value}) | add) as $c
  | $c["libc.malloc.calls"] > 0 and $c["libc.malloc.bytes"] > 0 and $c["libc.free.calls"] > 0
  and $c["libc.region.reserves"] > 0 and $c["libc.region.reserved_bytes"] > 0
  and $c["libc.region.releases"] <= $c["libc.region.reserves"]
  and ($c | has("libc.futex.waits")) and ($c | has("libc.fd.lock_waits"))' "${reports[0]}" >/dev/null || {
  echo "the report's counters are not what the run did:"; cat "${reports[0]}"; exit 1; }
echo "counters read from ${reports[0]}"
