#!/usr/bin/env bash
# The link check of every image on three small shared objects: one that only
# imports the runtime's functions passes; one that leaves another symbol
# undefined fails, and so does one that defines a runtime function itself
# (a weak stand-in, which the image's own calls would bind to). An image
# that is not there fails too, rather than passing with nothing listed.
#
# Usage: image_imports_test.sh <clang> <llvm-nm> <port-image-imports.sh>
set -euo pipefail
cc="$1" nm="$2" check="$3"
top="$(mktemp -d)"
trap 'rm -rf "$top"' EXIT
failed=0
# case <name> <expected status> <C source>
case_of() {
  local name="$1" want="$2" status=0
  printf '%s\n' "$3" > "$top/$name.c"
  "$cc" --target=x86_64-linux-gnu -fPIC -shared -nostdlib -fuse-ld=lld -o "$top/$name.so" "$top/$name.c"
  sh "$check" "$nm" "$top/$name.so" 2> "$top/$name.err" || status=$?
  if ((status != want)); then
    echo "FAIL: $name: status $status, not $want"
    cat "$top/$name.err"
    failed=1
  fi
}
case_of imports_only 0 'int qrv_env_system(char *, unsigned long); int f(char *b) { return qrv_env_system(b, 1); }'
case_of other_undefined 1 'int getpid(void); int f(void) { return getpid(); }'
case_of weak_stand_in 1 '__attribute__((weak)) int qrv_env_system(char *b, unsigned long n) { return 0; }
int f(char *b) { return qrv_env_system(b, 1); }'
case_of hidden_stand_in 1 '__attribute__((visibility("hidden"))) int qrv_task_cores(void) { return 1; }
int f(void) { return qrv_task_cores(); }'
status=0
sh "$check" "$nm" "$top/absent.so" 2> /dev/null || status=$?
if ((status == 0)); then
  echo "FAIL: an absent image passed the check"
  failed=1
fi
((failed == 0)) || exit 1
echo "the image link check holds"
