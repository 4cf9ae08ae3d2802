#!/bin/bash
# Hands the preopens image 20 directories (its own folder first) as a parent runtime does (through
# QRV_PREOPENS and inherited descriptors), the last with a name of 4000
# bytes, and checks that the library keeps every one and can write through
# the long one.
# Usage: preopens.sh <qvload> <folder of preopens.qve>
set -u
loader="$1"
cd "$2" || exit 1
rm -rf preopens.scratch
mkdir -p preopens.scratch/last
# The loader reads the image through its first directory too.
exec 9<.
spec="$$;9,${#PWD},$PWD"
for i in $(seq 10 27); do
  eval "exec $i<preopens.scratch"
  name="/granted/$i"
  spec="$spec;$i,${#name},$name"
done
long="/granted/$(printf 'x%.0s' $(seq 1 3991))"
exec 29<preopens.scratch/last
spec="$spec;29,${#long},$long"
out="$(QRV_PREOPENS="$spec" "$loader" preopens.qve)"
status=$?
echo "$out" | head -3
echo "$out" | tail -1
[ "$status" = 0 ] || { echo "the image ended with $status"; exit 1; }
echo "$out" | grep -qx "20 preopened" || { echo "not every directory was kept"; exit 1; }
echo "$out" | grep -qx "19: 4000 bytes" || { echo "the long name was not kept whole"; exit 1; }
[ "$(cat preopens.scratch/last/probe.txt 2>/dev/null)" = probe ] || { echo "nothing written through the long name"; exit 1; }
rm -rf preopens.scratch
