#!/bin/sh
# A stand-in for the runner an engine image runs under, as marnel starts it:
# "<runner> <image> <arguments...>" runs the image with the arguments on the
# directories the runner was granted (descriptors 3 and on, named in
# QRV_PREOPENS, their rights in QRV_GRANT_RIGHTS). It keeps that list in
# granted.txt beside the image and appends each run to runs.txt there (a
# line "run", then "argument <word>" for each word it was given, the image
# first, then "preopens <list>", "rights <list>" and the "tmpdir" and
# "qvrun-cache" it was given), so a test can see what reached the image.
image=$1
if [ -z "$image" ] || [ ! -f "$image" ]; then
  echo "quarvel: no image to run: '$image'" >&2
  exit 126
fi
folder="$(dirname "$image")"
printf '%s\n' "${QRV_PREOPENS-}" >"$folder/granted.txt"
{
  echo run
  for word in "$@"; do printf 'argument %s\n' "$word"; done
  printf 'preopens %s\nrights %s\n' "${QRV_PREOPENS-}" "${QRV_GRANT_RIGHTS-}"
  printf 'tmpdir %s\nqvrun-cache %s\n' "${TMPDIR-}" "${QVRUN_CACHE-}"
} >>"$folder/runs.txt"
shift
exec "$image" "$@"
