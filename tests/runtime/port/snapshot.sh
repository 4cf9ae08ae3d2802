#!/bin/sh
# A C image with initialisers through a snapshot: run 0 starts it without
# one, run 1 makes it (status 0, the note "made"), run 2 restores it and
# prints what run 0 printed with its own argument and environment, and a
# changed value the initialiser read declines it. An initialiser that sets
# a variable refuses the making, and the image still starts without one.
# Usage: snapshot.sh <folder of snapshot.qve> <loader command...>
dir="$1"
shift
cd "$dir" || exit 1
cache="$dir/snapshot.cache"
rm -rf "$cache"
mkdir -p "$cache"
# A runner under Wine takes the folder by its Windows name.
runner_cache="$cache"
case "$(basename "$1")" in
  wine*) runner_cache="$(winepath -w "$cache")" || exit 1 ;;
esac
fail=0
check() { # what, wanted, got
  if [ "$2" != "$3" ]; then
    printf '%s:\n  wanted: %s\n  got:    %s\n' "$1" "$2" "$3"
    fail=1
  fi
}
# One run of the image: what, the status, the output and the start it must
# give ("" leaves the start unchecked), the environment words, then the
# image's arguments. The loader's command has no blanks inside its words.
loader="$*"
expect() {
  what="$1" status="$2" output="$3" start="$4" words="$5"
  shift 5
  # shellcheck disable=SC2086
  out="$(env QVRUN_CACHE="$runner_cache" PORT_SNAP_VALUE=one $words $loader snapshot.qve "$@" 2> snapshot.err)"
  check "$what's status" "$status" "$?"
  check "$what's output" "$output" "$out"
  [ -z "$start" ] || check "$what's start" "$start" "$(cat snapshot.err)"
}
note() { cat "$cache"/*.sealing 2>/dev/null; }

expect "run 0" 0 "value one, sum 3577000
argument a, run first" started "QVRUN_SNAPSHOT=0 PORT_SNAP_RUN=first" a
expect "the making" 0 "" "" QVRUN_SNAPSHOT=make
# A sanitizer's runtime may hold the boot's bases in this process.
if [ "$(note)" = "refused: the prepared copy's base is not free" ]; then
  echo "the boot's bases are taken in this build"
  rm -rf "$cache"
  exit 77
fi
check "the note" made "$(note)"
ls "$cache"/*.qvsnap > /dev/null 2>&1 || { echo "no snapshot was written"; fail=1; }
expect "run 2" 0 "value one, sum 3577000
argument b, run second" restored PORT_SNAP_RUN=second b
expect "a changed value" 0 "value two, sum 3583000
argument c, run (none)" started PORT_SNAP_VALUE=two c

rm -rf "$cache"
mkdir -p "$cache"
expect "a refused making" 3 "" "" "QVRUN_SNAPSHOT=make PORT_SNAP_SET=1"
check "its note" "refused: an initialiser asked for qrv_env_var_count, which is the start's own" "$(note)"
expect "a start after it" 0 "value one, sum 3577000
argument d, run (none)" started PORT_SNAP_SET=1 d

[ "$fail" = 0 ] && rm -rf "$cache"
exit "$fail"
