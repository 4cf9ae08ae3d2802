#!/usr/bin/env bash
# scripts/apply-patches on a made-up tree: a series written against the tree
# applies, its descriptions skipped; a patch that would land only with an
# offset, with fuzz, reversed or not at all stops the series, naming that
# patch, and leaves the tree as the patches before it made it.
set -euo pipefail
apply="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

lines() { # file, then its lines
  local file="$1"
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" > "$file"
}
# The tree the patches were written against.
setup() {
  rm -rf "$work/tree"
  lines "$work/tree/src/a.txt" one two three four five six seven eight nine
  lines "$work/tree/src/b.txt" alpha beta gamma delta
}

# Two patches with descriptions: the second changes what the first made.
{
  printf 'Spell the fifth line out loud.\n\nSo it is heard.\n\n'
  printf '%s\n' 'diff --git a/src/a.txt b/src/a.txt' '--- a/src/a.txt' '+++ b/src/a.txt' \
    '@@ -3,5 +3,5 @@' ' three' ' four' '-five' '+FIVE' ' six' ' seven'
} > "$work/1.patch"
{
  printf 'Name the first letter and the loud line again.\n\n'
  printf '%s\n' '--- a/src/b.txt' '+++ b/src/b.txt' '@@ -1,2 +1,2 @@' '-alpha' '+ALPHA' ' beta' \
    '--- a/src/a.txt' '+++ b/src/a.txt' '@@ -4,3 +4,3 @@' ' four' '-FIVE' '+Five' ' six'
} > "$work/2.patch"

setup
"$apply" "$work/tree" "$work/1.patch" "$work/2.patch" || { echo "a matching series was refused"; exit 1; }
[[ "$(sed -n 5p "$work/tree/src/a.txt")" == Five && "$(head -n1 "$work/tree/src/b.txt")" == ALPHA ]] ||
  { echo "the series did not land as written"; exit 1; }
[[ -z "$(find "$work/tree" -name '*.orig' -o -name '*.rej')" ]] || { echo "backups or rejects left behind"; exit 1; }

# case | how the tree moved before the series | the line the report must hold
cases=(
  "offset|sed -i '1i zero' \"\$work/tree/src/a.txt\"|offset 1 line"
  "fuzz|sed -i 's/^three\$/THREE/' \"\$work/tree/src/a.txt\"|Hunk #1 FAILED"
  "applied|sed -i 's/^five\$/FIVE/' \"\$work/tree/src/a.txt\"|Reversed (or previously applied) patch detected"
  "missing|rm \"\$work/tree/src/a.txt\"|a.txt"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name change expected <<<"$row"
  setup
  eval "$change"
  before="$(cat "$work/tree/src/a.txt" 2>/dev/null || true)"
  status=0
  out="$("$apply" "$work/tree" "$work/1.patch" "$work/2.patch" 2>&1)" || status=$?
  ((status == 1)) || { echo "$name: exit status $status, not 1: $out"; exit 1; }
  grep -qF "apply-patches: $work/1.patch does not apply exactly" <<<"$out" ||
    { echo "$name: the patch is not named: $out"; exit 1; }
  grep -qF "$expected" <<<"$out" || { echo "$name: patch's report missing: $out"; exit 1; }
  grep -qF "2.patch" <<<"$out" && { echo "$name: the series went on: $out"; exit 1; }
  [[ "$(cat "$work/tree/src/a.txt" 2>/dev/null || true)" == "$before" ]] ||
    { echo "$name: the refused patch changed the tree"; exit 1; }
  [[ "$(head -n1 "$work/tree/src/b.txt")" == alpha ]] || { echo "$name: a later patch ran"; exit 1; }
done

# A later patch that fails keeps what the earlier ones made, and is the one named.
setup
sed -i 's/^alpha$/ALPHA/' "$work/tree/src/b.txt"
out="$("$apply" "$work/tree" "$work/1.patch" "$work/2.patch" 2>&1)" && { echo "an applied patch passed"; exit 1; }
grep -qF "$work/2.patch does not apply exactly" <<<"$out" || { echo "not the second named: $out"; exit 1; }
[[ "$(sed -n 5p "$work/tree/src/a.txt")" == FIVE ]] || { echo "the first patch was undone"; exit 1; }

# A patch holding no change at all, or none there, stops it too.
setup
printf 'Only words.\n' > "$work/words.patch"
out="$("$apply" "$work/tree" "$work/words.patch" 2>&1)" && { echo "a patch of words passed"; exit 1; }
grep -qF "$work/words.patch does not apply exactly" <<<"$out" || { echo "unexpected report: $out"; exit 1; }
status=0
"$apply" "$work/tree" "$work/none.patch" 2>/dev/null || status=$?
((status == 2)) || { echo "a missing patch: exit status $status, not 2"; exit 1; }
echo "ok"
