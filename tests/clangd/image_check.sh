#!/usr/bin/env bash
# The changed clangd's image under the Linux test loader beside the native
# changed clangd: --version names the build's mark in both, and --check of the
# example modules project's main file (with one error added, so there is a
# diagnostic to compare) ends with the same status and the same diagnostics.
# The owned module cache lies in the project and the two share its ledger,
# but neither can use the other's module files: each names its own resource
# directory in a module's command, so by default their keys differ, and given
# the same one, clang refuses a module file another build of it wrote (the
# native clangd's clang libraries are Debian's build, the image's are built
# from the release's source). So each publishes its own beside the other's,
# finds the other's intact and leaves them be: after the image built its
# modules beside the native clangd's, the native clangd still reuses every one
# of its own, and the image every one of its. With --workers every module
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

# check <name> <clangd command and options...>: the run's status in
# <name>.status, its diagnostics in <name>.diagnostics and how many modules it
# reused and built ("<reused> <built>") in <name>.tally.
check() {
  local name="$1" status=0
  shift
  (cd "$example" && TMPDIR="$top/tmp" HOME="$top/home" XDG_CACHE_HOME="$top/home/.cache" \
    "$@" --check="$main" --compile-commands-dir="$example" --experimental-modules-support \
    "${policy[@]}" --log=info) > "$top/$name.log" 2>&1 || status=$?
  echo "$status" > "$top/$name.status"
  sed -n 's/^[EIV]\[[^]]*\] \(\[[^]]*\] Line [0-9]*: .*\)$/\1/p; s/^[EIV]\[[^]]*\] \(All checks completed, .*\)$/\1/p' \
    "$top/$name.log" > "$top/$name.diagnostics"
  echo "$(grep -c 'Reusing owned module' "$top/$name.log") $(grep -c 'Rebuilding module' "$top/$name.log")" \
    > "$top/$name.tally"
}
same_as_native() { # name: the run agrees with the native one
  if ! cmp -s "$top/native.status" "$top/$1.status" || ! cmp -s "$top/native.diagnostics" "$top/$1.diagnostics"; then
    cat "$top/$1.log"
    fail "$1: status $(cat "$top/$1.status") and diagnostics differ from the native clangd's" \
      "(status $(cat "$top/native.status")):"
    diff "$top/native.diagnostics" "$top/$1.diagnostics" || true
  fi
}
tally_is() { # name, "<reused> <built>": the modules it reused and built
  if [[ "$(cat "$top/$1.tally")" != "$2" ]]; then
    grep -E 'Rebuilding|Reusing|skipped|Prerequisites' "$top/$1.log" || true
    fail "$1: reused and built '$(cat "$top/$1.tally")' modules, not '$2'"
  fi
}
modules=4 # std, geometry:shapes, geometry, report
# The image's resource directory, where its build lays out the builtin
# headers: both clangds name it, so their modules' keys agree.
shared=(--resource-dir="$(dirname "$(dirname "$image")")/lib/clang/${mark%%.*}")

check native "$native" "${shared[@]}"
if ! grep -q "not_declared_in_the_example" "$top/native.diagnostics"; then
  cat "$top/native.log"
  fail "the native clangd reported no diagnostic of the added error"
fi
tally_is native "0 $modules"
check image "$loader" "$image" "${shared[@]}"
same_as_native image
tally_is image "0 $modules"
if ! grep -q "Rebuilding module std: .*built from a different branch" "$top/image.log"; then
  fail "the image did not find the native clangd's std module under the same key"
fi
if ((${#policy[@]})) && [[ "$(grep -c 'Module worker built' "$top/image.log")" != "$modules" ]]; then
  fail "the image built its modules without its workers"
fi
check native_again "$native" "${shared[@]}"
same_as_native native_again
tally_is native_again "$modules 0"
check image_again "$loader" "$image" "${shared[@]}"
same_as_native image_again
tally_is image_again "$modules 0"

# Each by its own resource directory, as marnel starts it, in a cache the
# other already filled.
check image_alone "$loader" "$image"
same_as_native image_alone
check native_alone "$native"
same_as_native native_alone
((failed == 0)) || exit 1
echo "clangd $mark: the image under qvload agrees with the native clangd ($(wc -l < "$top/native.diagnostics") lines)"
