#!/usr/bin/env bash
# The changed clangd's image under the Linux test loader beside the native
# changed clangd: --version names the build's mark in both, and --check of the
# example modules project's main file (with one error added, so there is a
# diagnostic to compare) ends with the same status and the same diagnostics,
# the image once in a module cache of its own and once in the one the native
# clangd filled, which the two share. With --workers every module
# prerequisite must be built in a worker (which the image starts through the
# runner) rather than in clangd.
#
# Usage: image_check.sh [--workers] <qvload> <clangd.qve> <native changed clangd> <mark> <repository root>
set -euo pipefail
policy=()
if [[ ${1:-} == --workers ]]; then
  policy=(--modules-builder-worker-policy=required)
  shift
fi
loader="$(realpath -m "$1")" image="$(realpath -m "$2")" native="$(realpath -m "$3")" mark="$4"
root="$(realpath -m "$5")"
for program in "$image" "$native"; do
  if [[ ! -f $program ]]; then
    echo "not built: $program"
    exit 77
  fi
done

failed=0
fail() { echo "FAIL: $*"; failed=1; }

version_of() { # the word after "clangd version" in a --version text
  sed -n 's/.*clangd version \([^ ]*\).*/\1/p' | head -n1
}
native_version="$("$native" --version | version_of)"
image_version="$("$loader" "$image" --version | version_of)"
[[ $native_version == "$mark" ]] || fail "the native clangd's version is '$native_version', not $mark"
[[ $image_version == "$mark" ]] || fail "the image's version is '$image_version', not $mark"

# shellcheck source=example_copy.sh
. "$(dirname "${BASH_SOURCE[0]}")/example_copy.sh"
example_copy "$root"
echo 'int image_check_probe = not_declared_in_the_example;' >> "$main"

# check <name> <cache folder> <clangd command...>: the run's status in
# <name>.status, its diagnostics in <name>.diagnostics.
check() {
  local name="$1" cache="$2" status=0
  shift 2
  mkdir -p "$cache"
  (cd "$example" && TMPDIR="$top/tmp" HOME="$top/home" XDG_CACHE_HOME="$cache" \
    "$@" --check="$main" --compile-commands-dir="$example" --experimental-modules-support \
    "${policy[@]}" --log=info) > "$top/$name.log" 2>&1 || status=$?
  echo "$status" > "$top/$name.status"
  sed -n 's/^[EIV]\[[^]]*\] \(\[[^]]*\] Line [0-9]*: .*\)$/\1/p; s/^[EIV]\[[^]]*\] \(All checks completed, .*\)$/\1/p' \
    "$top/$name.log" > "$top/$name.diagnostics"
}
same_as_native() { # name: the run agrees with the native one
  if ! cmp -s "$top/native.status" "$top/$1.status" || ! cmp -s "$top/native.diagnostics" "$top/$1.diagnostics"; then
    cat "$top/$1.log"
    fail "$1: status $(cat "$top/$1.status") and diagnostics differ from the native clangd's" \
      "(status $(cat "$top/native.status")):"
    diff "$top/native.diagnostics" "$top/$1.diagnostics" || true
  fi
}

check native "$top/native-cache" "$native"
if ! grep -q "not_declared_in_the_example" "$top/native.diagnostics"; then
  cat "$top/native.log"
  fail "the native clangd reported no diagnostic of the added error"
fi
check image "$top/image-cache" "$loader" "$image"
same_as_native image
check image_shared "$top/native-cache" "$loader" "$image"
same_as_native image_shared
((failed == 0)) || exit 1
echo "clangd $mark: the image under qvload agrees with the native clangd ($(wc -l < "$top/native.diagnostics") lines)"
