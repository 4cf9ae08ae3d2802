#!/usr/bin/env bash
# Two fetches of one tarball into one folder, as scripts/test starts them for
# the changed clangd and its image: the second waits for the first's folder
# lock and takes its tarball, so the tarball is fetched once and neither run
# removes what the other is writing. apt-get is a stand-in that writes the
# tarball once the test says so; the mirror is made up.
# Usage: fetch_debian_source_test.sh <scripts/fetch-debian-source>
set -uo pipefail
script="$1"
command -v flock >/dev/null || { echo "flock is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/scripts" "$work/bin" "$work/out"
cp "$script" "$work/root/scripts/fetch-debian-source"
printf '#!/usr/bin/env bash\necho http://mirror.example/debian\n' > "$work/root/scripts/debian-mirror"
cat > "$work/bin/apt-get" <<'S'
#!/usr/bin/env bash
# "source": counts the fetch, says it has begun, waits for "go", then writes.
[[ " $* " == *" source "* ]] || exit 0
echo fetch >> "$TEST_WORK/fetches"
touch "$TEST_WORK/begun"
while [[ ! -e "$TEST_WORK/go" ]]; do sleep 0.05; done
printf 'the tarball\n' > pkg_1.0.orig.tar.xz
S
chmod +x "$work/root/scripts/"* "$work/bin/apt-get"
sha="$(printf 'the tarball\n' | sha256sum | cut -d' ' -f1)"
export TEST_WORK="$work" PATH="$work/bin:$PATH"
fetch() { "$work/root/scripts/fetch-debian-source" pkg 1.0-1 pkg_1.0.orig.tar.xz "$sha" "$work/out"; }
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

fetch > "$work/first" 2>&1 &
first=$!
while [[ ! -e "$work/begun" ]]; do
  kill -0 "$first" 2>/dev/null || { cat "$work/first"; fail "the first fetch ended before it fetched"; exit 1; }
  sleep 0.05
done
# The first fetch is writing: the folder is locked.
if flock -n "$work/out/.fetch-lock" true; then fail "the folder is not locked while a fetch writes into it"; fi
fetch > "$work/second" 2>&1 &
second=$!
touch "$work/go"
wait "$first" || fail "the first fetch failed: $(cat "$work/first")"
wait "$second" || fail "the second fetch failed: $(cat "$work/second")"
[[ "$(wc -l < "$work/fetches")" == 1 ]] || fail "the tarball was fetched $(wc -l < "$work/fetches") times"
for run in first second; do
  [[ "$(cat "$work/$run")" == "$work/out/pkg_1.0.orig.tar.xz" ]] || fail "the $run fetch printed '$(cat "$work/$run")'"
done
((failures == 0)) && echo "ok   two fetches into one folder"
exit $((failures > 0))
