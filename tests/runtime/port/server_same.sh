#!/bin/bash
# Runs one marnel command as the native program and as the image under a
# loader, each with a cache folder of its own, and fails unless both end
# with the same status and write the same standard output byte for byte.
# Standard error is compared with its log lines' times left out. With
# --example, both run in a copy of the example modules project with its
# database written, which @EXAMPLE@ in the arguments names.
# With --matches, only the image runs, and its output (both streams) must
# match the extended regular expression instead. Ends with 77 (skipped) when
# the image is not built, as the Windows tree finds it in the native one.
# Usage: server_same.sh [--example <repository root>] [--matches <regex>] <marnel> <marnel.qve> <folder>
#          <loader...> -- <args...>
set -u
root="" pattern=""
if [[ ${1-} == --example ]]; then
  root="$2"
  shift 2
fi
if [[ ${1-} == --matches ]]; then
  pattern="$2"
  shift 2
fi
native="$1" image="$2" folder="$3"
shift 3
loader=()
while (($# > 0)) && [[ $1 != -- ]]; do
  loader+=("$1")
  shift
done
shift
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
if [[ -n $root ]]; then
  mkdir -p "$scratch/examples" "$scratch/scripts"
  cp -r "$root/examples/modules" "$scratch/examples/modules"
  rm -f "$scratch/examples/modules/compile_commands.json"
  ln -s "$root/scripts/write-compile-commands" "$scratch/scripts/write-compile-commands"
  "$scratch/examples/modules/make-compile-commands" || exit 1
  args=()
  for a in "$@"; do args+=("${a//@EXAMPLE@/$scratch/examples/modules}"); done
  set -- "${args[@]}"
  folder="$scratch/examples/modules"
fi
# The image may be named relative to the folder, as the Windows runner
# takes it.
cd "$folder" 2>/dev/null || exit 77
if [[ ! -f $image || (-z $pattern && ! -x $native) ]]; then
  echo "not built: $image or $native"
  exit 77
fi
run() {
  local name="$1"
  shift
  mkdir "$scratch/$name.cache"
  MARNEL_CACHE_DIR="$scratch/$name.cache" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err"
  echo $? >"$scratch/$name.status"
  sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z/TIME/g' -i "$scratch/$name.err"
}
if [[ -n $pattern ]]; then
  run image "${loader[@]}" "$image" "$@"
  cat "$scratch/image.out" "$scratch/image.err"
  if [[ $(cat "$scratch/image.status") != 0 ]]; then
    echo "ended with status $(cat "$scratch/image.status")"
    exit 1
  fi
  if ! cat "$scratch/image.out" "$scratch/image.err" | grep -Eq -- "$pattern"; then
    echo "the output does not match $pattern"
    exit 1
  fi
  exit 0
fi
run native "$native" "$@"
run image "${loader[@]}" "$image" "$@"
failed=0
for part in status out err; do
  if ! cmp -s "$scratch/native.$part" "$scratch/image.$part"; then
    echo "the image's $part differs from the native program's:"
    diff "$scratch/native.$part" "$scratch/image.$part" | head -40
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "same status ($(cat "$scratch/native.status")) and output ($(wc -c <"$scratch/native.out") bytes)"
