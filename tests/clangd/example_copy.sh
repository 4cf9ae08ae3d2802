# Sourced by the checks of the example modules project: example_copy
# <repository root> copies the example into a new folder $top (removed when
# the script ends), as $example with its main file $main, so a test writes
# nothing in the source tree. Its database is written by the example's own
# make-compile-commands, through a stand-in that lists the standard library's
# std module too (clangd alone does not look for it in the library's
# manifest). $top also holds tmp/ and home/ for the run.
example_copy() {
  local root="$1"
  top="$(mktemp -d)"
  trap 'rm -rf "$top"' EXIT
  mkdir -p "$top/examples" "$top/scripts" "$top/tmp" "$top/home"
  cp -r "$root/examples/modules" "$top/examples/modules"
  rm -f "$top/examples/modules/compile_commands.json"
  printf '#!/bin/sh\nexec "%s" --std-entry "$@"\n' "$root/scripts/write-compile-commands" \
    > "$top/scripts/write-compile-commands"
  chmod +x "$top/scripts/write-compile-commands"
  "$top/examples/modules/make-compile-commands"
  example="$top/examples/modules"
  main="$example/main.cpp"
}
