#!/usr/bin/env bash
# The changed clangd's own options in its help: --help shows only
# --crash-dumps-dir of them, --help-hidden all of them, each among the
# feature options with its text.
#
# Usage: help_options.sh <clangd>
set -euo pipefail
clangd="$1"
if [[ ! -x $clangd ]]; then
  echo "not built: $clangd"
  exit 77
fi
# The option lines of the feature options' section of one listing.
features() {
  local listing
  listing="$("$clangd" "$1")" || { echo "$clangd $1 failed" >&2; exit 1; }
  awk '/^[^ ].*options:$/ { inside = ($0 == "clangd feature options:") } inside && /^  --/' <<<"$listing"
}
declare -A texts=(
  [completion-first-preamble-wait-ms]="How long completion in a file that imports modules waits for its first preamble before answering without it (marked incomplete)"
  [completion-module-wait-ms]="How long completion waits for a module the draft imports and its preamble lacks before answering from the modules it has"
  [managed-input-root]="A package store whose <package>/<version> directories are changed only by its package manager, which rewrites the version's markers when it does: module inputs there are checked by those markers instead of one by one. May be given more than once"
  [module-input-recheck]="Seconds a check that found a module's inputs as they were holds while the client reports no file change (saved documents, watched files); 0 checks them for every request"
  [module-memo-dir]="Directory to keep module validation verdicts and dependency scans in across sessions; each is checked again before it is used"
  [max-retained-asts]="How many ASTs of files not being edited are kept in memory (default 3)"
  [interactive-actions]="Code completions and signature helps that may run at once, counted apart from AST and preamble builds so that they do not queue behind them (0: counted with them, within -j)"
  [crash-dumps-dir]="(Windows) write a minidump with full memory into this directory when clangd terminates on an unhandled exception"
)
shown="$(features --help)"
hidden="$(features --help-hidden)"
failed=0
for option in "${!texts[@]}"; do
  line="$(grep -E -- "^  --$option=<[a-z]+> +- " <<<"$hidden" || true)"
  if [[ -z $line || ${line#* - } != "${texts[$option]}" ]]; then
    echo "--help-hidden: --$option is not listed with its text among the feature options: '$line'"
    failed=1
  fi
  if grep -q -- "^  --$option=" <<<"$shown"; then
    [[ $option == crash-dumps-dir ]] && continue
    echo "--help lists the hidden --$option"
    failed=1
  elif [[ $option == crash-dumps-dir ]]; then
    echo "--help does not list --crash-dumps-dir among the feature options"
    failed=1
  fi
done
exit "$failed"
