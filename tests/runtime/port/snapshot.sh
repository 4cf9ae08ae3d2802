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
run() { # the environment words, then -- and the arguments
  env QVRUN_CACHE="$runner_cache" PORT_SNAP_VALUE=one "$@" 2> snapshot.err
}

out="$(run QVRUN_SNAPSHOT=0 PORT_SNAP_RUN=first "$@" snapshot.qve a)"
check "run 0's status" 0 "$?"
check "run 0's output" "value one, sum 3577000
argument a, run first" "$out"
check "run 0's start" started "$(cat snapshot.err)"

out="$(run QVRUN_SNAPSHOT=make "$@" snapshot.qve)"
check "making's status" 0 "$?"
check "making's output" "" "$out"
check "the note" made "$(cat "$cache"/*.sealing 2>/dev/null)"
ls "$cache"/*.qvsnap > /dev/null 2>&1 || { echo "no snapshot was written"; fail=1; }

out="$(run PORT_SNAP_RUN=second "$@" snapshot.qve b)"
check "run 2's status" 0 "$?"
check "run 2's output" "value one, sum 3577000
argument b, run second" "$out"
check "run 2's start" restored "$(cat snapshot.err)"

out="$(run PORT_SNAP_VALUE=two "$@" snapshot.qve c)"
check "a changed value's status" 0 "$?"
check "a changed value's output" "value two, sum 3583000
argument c, run (none)" "$out"
check "a changed value's start" started "$(cat snapshot.err)"

rm -rf "$cache"
mkdir -p "$cache"
out="$(run QVRUN_SNAPSHOT=make PORT_SNAP_SET=1 "$@" snapshot.qve)"
check "a refused making's status" 3 "$?"
check "its note" "refused: an initialiser asked for qrv_env_var_count, which is the start's own" \
  "$(cat "$cache"/*.sealing 2>/dev/null)"
out="$(run PORT_SNAP_SET=1 "$@" snapshot.qve d)"
check "a start after it" "value one, sum 3577000
argument d, run (none)" "$out"
check "its start" started "$(cat snapshot.err)"

[ "$fail" = 0 ] && rm -rf "$cache"
exit "$fail"
