#!/bin/bash
# Runs the server's image under a loader and fails unless it ends with
# status 0 and its output (standard output and error together) matches an
# extended regular expression. Ends with 77 (skipped) when the image is not
# built, as the Windows tree finds it in the native one.
# Usage: server_output.sh <regex> <marnel.qve> <loader...> -- <args...>
set -u
pattern="$1" image="$2"
shift 2
loader=()
while (($# > 0)) && [[ $1 != -- ]]; do
  loader+=("$1")
  shift
done
shift
if [[ ! -f $image ]]; then
  echo "not built: $image"
  exit 77
fi
output="$("${loader[@]}" "$image" "$@" 2>&1)"
status=$?
printf '%s\n' "$output"
if ((status != 0)); then
  echo "ended with status $status"
  exit 1
fi
if ! grep -Eq -- "$pattern" <<<"$output"; then
  echo "the output does not match $pattern"
  exit 1
fi
