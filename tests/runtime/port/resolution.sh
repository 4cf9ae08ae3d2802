#!/bin/bash
# Path resolution against preopened directories named as a parent hands
# them over: the longest name wins at a component boundary, drive names
# match either separator and either case, and paths are cleaned before
# they are matched.
# Usage: resolution.sh <qvload> <folder of preopens.qve>
set -u
loader="$1"
cd "$2" || exit 1
rm -rf resolution.scratch
mkdir -p resolution.scratch/work resolution.scratch/src resolution.scratch/c resolution.scratch/root
exec 9<.
exec 10<resolution.scratch/work
exec 11<resolution.scratch/src
exec 12<resolution.scratch/c
exec 13<resolution.scratch/root
spec="$$;9,${#PWD},$PWD;10,5,/proj;11,9,/proj/src;12,2,C:;13,1,/"
expected='/proj/src/a.c -> 2 a.c
/proj/srcx -> 1 srcx
/proj -> 1 .
/proj/ -> 1 .
c:\Work\A.txt -> 3 Work/A.txt
C:/Work/A.txt -> 3 Work/A.txt
/proj/./src/../src/b -> 2 b
/a/./b/../c -> 4 a/c
/.. -> 4 .
/project -> 4 project'
paths=()
while IFS= read -r line; do paths+=("${line%% -> *}"); done <<< "$expected"
got="$(QRV_PREOPENS="$spec" "$loader" preopens.qve resolve "${paths[@]}")"
rm -rf resolution.scratch
if [ "$got" != "$expected" ]; then
  echo "expected:"; echo "$expected"; echo "got:"; echo "$got"
  exit 1
fi
echo "$got"
