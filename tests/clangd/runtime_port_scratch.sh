#!/usr/bin/env bash
# The runtime-port tests under a forced Windows system, run by a user who
# can write nothing but their TMPDIR: every case passes, and what the cases
# made there is gone when they end. Needs root to run as that user.
#
# Usage: runtime_port_scratch.sh <ClangdRuntimePortTests>
set -euo pipefail
program="$1"
if [[ ! -x $program ]]; then
  echo "not built: $program"
  exit 77
fi
if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null; then
  echo "runs only as root, with setpriv, to be another user"
  exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! "${as_nobody[@]}" test -x "$program"; then
  echo "the program's folder is closed to other users"
  exit 77
fi
# TMPDIR's parent can be passed through but not written, as a home's is.
top="$(mktemp -d)"
trap 'rm -rf "$top"' EXIT
chmod 711 "$top"
scratch="$top/tmp"
mkdir "$scratch"
chown 65534:65534 "$scratch"
status=0
"${as_nobody[@]}" env TMPDIR="$scratch" RUNTIME_PORT_SYSTEM=windows "$program" || status=$?
left="$(ls -A "$scratch")"
if [[ -n $left ]]; then
  echo "left in TMPDIR: $left"
  exit 1
fi
exit "$status"
