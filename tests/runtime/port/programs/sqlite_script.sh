#!/bin/sh
# Runs the sqlite shell over one SQL script on a database file, as an image
# and as the same program built for the host, each on a fresh file, and
# fails when their outputs differ or either fails.
#
# The image is given its file by its full name: sqlite makes a relative
# name whole with getcwd, whose answer in an image ("." under the Linux
# loader) would put the file at the root. Under Wine both use an in-memory
# database instead: the working folder's name there is a drive-letter one
# ("Z:/..."), under which sqlite's Unix file layer cannot open a file.
# Usage: sqlite_script.sh <folder> <host sqlite3> <script> <loader command...>
dir="$1" host="$2" script="$3"
shift 3
cd "$dir" || exit 1
dir="$(pwd)"
[ -x "$host" ] || { echo "no host program $host"; exit 1; }
host_db="$dir/sqlite.host.db" image_db="$dir/sqlite.image.db"
case "$(basename "$1")" in
  wine*) host_db=:memory: image_db=:memory: ;;
esac
rm -f sqlite.host.db sqlite.image.db
# An empty start-up file: the shell reads no ~/.sqliterc, and needs no home.
: > sqlite.init
"$host" -batch -init sqlite.init "$host_db" < "$script" > sqlite.host.out 2>&1
host_status=$?
"$@" sqlite3.qve -batch -init sqlite.init "$image_db" < "$script" > sqlite.image.out 2>&1
image_status=$?
if [ "$host_status" != 0 ] || [ "$image_status" != 0 ]; then
  echo "exit status: host $host_status, image $image_status"
  cat sqlite.image.out
  exit 1
fi
if ! cmp -s sqlite.host.out sqlite.image.out; then
  echo "outputs differ (host, then image):"
  diff sqlite.host.out sqlite.image.out
  exit 1
fi
cat sqlite.image.out
