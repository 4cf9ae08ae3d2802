#!/bin/sh
# From the clangd image's link inputs (scripts/build-clangd-image), what a
# test image over the same libraries needs: the compile flags that find the
# headers those libraries were built with (the patched source and the
# configured headers, beside the finished inputs in the machine's cache
# folder, as system headers: their warnings are not this tree's) and the
# archives alone, without clangd's own objects. Each file
# is rewritten only when it changes.
# Usage: clangd-image-units.sh <link.rsp> <compile.rsp> <archives.rsp>
set -eu
inputs="$1" compile="$2" archives="$3"
first="$(head -n 1 "$inputs")"
# <cache>/<key>/lib/<input>
cache="$(dirname "$(dirname "$(dirname "$first")")")"
[ -d "$cache/source/llvm/include" ] || { echo "clangd-image-units: no source beside $first" >&2; exit 1; }
{
  for dir in source/clang-tools-extra/clangd build/tools/clang/tools/extra/clangd source/clang/include \
    build/tools/clang/include source/llvm/include build/include; do
    echo "-isystem$cache/$dir"
  done
} > "$compile.new"
grep '\.a$' "$inputs" > "$archives.new"
for file in "$compile" "$archives"; do
  if cmp -s "$file.new" "$file"; then rm -f "$file.new"; else mv "$file.new" "$file"; fi
done
