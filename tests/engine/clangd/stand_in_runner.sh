#!/bin/sh
# A stand-in for the runner an engine image runs under, as marnel starts it:
# "<runner> <image> <arguments...>" runs the image with the arguments on the
# directories the runner was granted (descriptors 3 and on, named in
# QRV_PREOPENS). It keeps that list in granted.txt beside the image, so a test
# can see what reached the image.
image=$1
if [ -z "$image" ] || [ ! -f "$image" ]; then
  echo "quarvel: no image to run: '$image'" >&2
  exit 126
fi
shift
printf '%s\n' "${QRV_PREOPENS-}" >"$(dirname "$image")/granted.txt"
exec "$image" "$@"
