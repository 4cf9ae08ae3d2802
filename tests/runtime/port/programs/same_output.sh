#!/bin/sh
# Runs a program as an image and the same program built for the host, in
# the same folder with the same arguments, and fails when their standard
# outputs differ or either fails.
# Usage: same_output.sh <folder> <host program> "<image> [arguments]" <loader command...>
dir="$1" host="$2" run="$3"
shift 3
cd "$dir" || exit 1
image="${run%% *}"
arguments=""
[ "$image" != "$run" ] && arguments="${run#* }"
name="$(basename "$image" .qve)"
[ -x "$host" ] || { echo "no host program $host"; exit 1; }
[ -f "$image" ] || { echo "no image $image"; exit 1; }
# shellcheck disable=SC2086
"$host" $arguments > "$name.host.out"
host_status=$?
# shellcheck disable=SC2086
"$@" "$image" $arguments > "$name.image.out"
image_status=$?
if [ "$host_status" != 0 ] || [ "$image_status" != 0 ]; then
  echo "exit status: host $host_status, image $image_status"
  cat "$name.image.out"
  exit 1
fi
if ! cmp -s "$name.host.out" "$name.image.out"; then
  echo "outputs differ (host, then image):"
  diff "$name.host.out" "$name.image.out"
  exit 1
fi
cat "$name.image.out"
