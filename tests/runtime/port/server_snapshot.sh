#!/bin/sh
# The server's image as the build makes it takes a snapshot: made on demand
# (status 0, the note "made"), and a start from it answers as a start
# without one. Ends with 77 (skipped) when the image is not built, or when
# a sanitizer's runtime holds the boot's bases.
# Usage: server_snapshot.sh <folder of marnel.qve> <loader command...>
dir="$1"
shift
[ -f "$dir/marnel.qve" ] || { echo "marnel.qve is not built"; exit 77; }
cd "$dir" || exit 1
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cache="$scratch/cache"
mkdir "$cache"
# A runner under Wine takes the folder by its Windows name.
runner_cache="$cache"
case "$(basename "$1")" in
  wine*) runner_cache="$(winepath -w "$cache")" || exit 1 ;;
esac
QVRUN_CACHE="$runner_cache" QVRUN_SNAPSHOT=make "$@" marnel.qve version > "$scratch/made.out" 2> "$scratch/made.err"
status=$?
note="$(cat "$cache"/*.sealing 2>/dev/null)"
if [ "$note" = "refused: the prepared copy's base is not free" ]; then
  echo "the boot's bases are taken in this build"
  exit 77
fi
if [ "$status" != 0 ] || [ "$note" != made ]; then
  printf 'the making ended with %s, its note "%s":\n' "$status" "$note"
  cat "$scratch/made.err"
  exit 1
fi
ls "$cache"/*.qvsnap > /dev/null 2>&1 || { echo "no snapshot was written"; exit 1; }
without="$(QVRUN_CACHE="$runner_cache" QVRUN_SNAPSHOT=0 "$@" marnel.qve version)" || { echo "a start without it failed"; exit 1; }
with="$(QVRUN_CACHE="$runner_cache" "$@" marnel.qve version)" || { echo "a start from it failed"; exit 1; }
[ "$with" = "$without" ] || { printf 'from the snapshot: %s\nwithout it: %s\n' "$with" "$without"; exit 1; }
echo "made and restored: $with"
