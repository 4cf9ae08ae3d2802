#!/bin/sh
# Fails when a linked image leaves a symbol other than the runtime's qrv_*
# functions undefined: a shared object links with undefined symbols, and
# the runner would only refuse the image when it loads it.
# Usage: port-image-imports.sh <llvm-nm> <linked image>
nm="$1" image="$2"
left="$("$nm" -D -u "$image" | awk '$1 == "U" && $2 !~ /^qrv_/ { print $2 }')"
if [ -n "$left" ]; then
  echo "$image: undefined symbols:" $left >&2
  exit 1
fi
