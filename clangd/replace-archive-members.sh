#!/bin/sh
# Copies a static archive with some of its objects replaced by objects of the
# same names: replace-archive-members.sh AR FROM TO OBJECT...
# Each object must name exactly one member, so that a renamed or moved source
# fails the build instead of leaving the old object in place.
set -eu
ar="$1" from="$2" to="$3"
shift 3
members="$("$ar" t "$from")"
for object in "$@"; do
  name="$(basename "$object")"
  count="$(printf '%s\n' "$members" | grep -cxF "$name" || true)"
  if [ "$count" != 1 ]; then
    echo "replace-archive-members: $from has $count members named $name, not one" >&2
    exit 1
  fi
done
mkdir -p "$(dirname "$to")"
cp "$from" "$to.new"
"$ar" rs "$to.new" "$@"
mv "$to.new" "$to"
