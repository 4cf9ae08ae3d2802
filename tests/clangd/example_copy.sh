# Sourced by the checks of the example modules project: make_example_copy
# <repository root> <folder> copies the example into <folder>/examples/modules,
# so a test writes nothing in the source tree, and writes its database with
# the example's own make-compile-commands through a stand-in that lists the
# standard library's std module too (clangd alone does not look for it in the
# library's manifest). The folder also gets tmp/ and home/ for the run.
make_example_copy() {
  local root="$1" top="$2"
  mkdir -p "$top/examples" "$top/scripts" "$top/tmp" "$top/home"
  cp -r "$root/examples/modules" "$top/examples/modules"
  rm -f "$top/examples/modules/compile_commands.json"
  printf '#!/bin/sh\nexec "%s" --std-entry "$@"\n' "$root/scripts/write-compile-commands" \
    > "$top/scripts/write-compile-commands"
  chmod +x "$top/scripts/write-compile-commands"
  "$top/examples/modules/make-compile-commands"
}
