#!/bin/sh
# Fails when a linked image holds a raw system-call instruction: in an
# image every system call must reach the port's dispatcher, and a raw one
# would go to the host's kernel. Names the functions that hold one.
# Usage: no_system_calls.sh <llvm-objdump> <linked image>...
objdump="$1"
shift
status=0
for image in "$@"; do
  found="$("$objdump" -d --no-show-raw-insn "$image" | awk '/^[0-9a-f]+ <.*>:$/ { name = $2 } $2 == "syscall" || $2 == "sysenter" { print name }' | sort -u)"
  if [ -n "$found" ]; then
    echo "$image: raw system calls in" $found
    status=1
  fi
done
exit $status
