#!/bin/sh
# Fails when a linked image leaves a symbol other than the runtime's qrv_*
# functions undefined: a shared object links with undefined symbols, and
# the runner would only refuse the image when it loads it. Fails too when
# the image defines a qrv_* function itself (a library's stand-in for a
# program that runs without the runtime): the image's own calls would bind
# to it in place of the runtime's.
# Usage: port-image-imports.sh <llvm-nm> <linked image>
nm="$1" image="$2"
# nm's own failure (no such image) must fail the check, not pass it empty.
undefined="$("$nm" -D -u "$image")" || exit 1
defined="$("$nm" --defined-only "$image")" || exit 1
left="$(printf '%s\n' "$undefined" | awk '$1 == "U" && $2 !~ /^qrv_/ { print $2 }')"
if [ -n "$left" ]; then
  echo "$image: undefined symbols:" $left >&2
  exit 1
fi
own="$(printf '%s\n' "$defined" | awk '$3 ~ /^qrv_/ { print $3 }')"
if [ -n "$own" ]; then
  echo "$image: defines the runtime's functions itself:" $own >&2
  exit 1
fi
