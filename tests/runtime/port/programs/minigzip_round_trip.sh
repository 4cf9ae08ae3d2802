#!/bin/sh
# zlib's minigzip as an image and for the host: each compresses the input,
# the other decompresses it, both get the input back, and both compress
# to the same bytes.
# Usage: minigzip_round_trip.sh <folder> <host minigzip> <input> <loader command...>
dir="$1" host="$2" input="$3"
shift 3
cd "$dir" || exit 1
fail() { echo "$1"; exit 1; }
[ -x "$host" ] || fail "no host program $host"
[ -f minigzip.qve ] || fail "no image minigzip.qve"
"$@" minigzip.qve < "$input" > mg.image.gz || fail "the image could not compress"
"$host" < "$input" > mg.host.gz || fail "the host could not compress"
cmp -s mg.image.gz mg.host.gz || fail "the image and the host compress to different bytes"
"$host" -d < mg.image.gz > mg.image.back || fail "the host could not decompress the image's output"
cmp -s "$input" mg.image.back || fail "the image's output decompresses to something else"
"$@" minigzip.qve -d < mg.host.gz > mg.host.back || fail "the image could not decompress"
cmp -s "$input" mg.host.back || fail "the image decompresses the host's output to something else"
"$@" minigzip.qve -9 < "$input" | "$@" minigzip.qve -d > mg.best.back || fail "the level 9 round trip failed"
cmp -s "$input" mg.best.back || fail "the level 9 round trip changed the bytes"
echo "round trip of $(wc -c < "$input") bytes"
