#!/usr/bin/env bash
# Timed reads of a host socket given as standard input under Wine lose and
# reorder nothing: runs the test program's timed_stdin_echo child on one end
# of a socket pair, sends each piece once the child says it waits, closes,
# and compares the echo and the exit status.
# Arguments: the test program, the Wine prefix.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-$2}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
exec python3 - "$1" <<'PY'
import socket, subprocess, sys
pieces = [b"the first piece, longer than a read", b"2nd", b"a third piece\n", b"and the fourth, the last one"]
ours, theirs = socket.socketpair()
child = subprocess.Popen(["wine", sys.argv[1], "--child", "timed_stdin_echo"], stdin=theirs,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
theirs.close()
def await_waiting(what):
    # Wine may say things of its own on standard error.
    while (line := child.stderr.readline()) != b"waiting\n":
        if not line:
            sys.exit(f"the child ended before it waited for {what}: {child.stdout.read()!r}")
for piece in pieces:
    await_waiting(piece)
    ours.sendall(piece)
await_waiting("the end")
ours.shutdown(socket.SHUT_WR)
echo = child.stdout.read()
status = child.wait(timeout=120)
if status != 0 or echo != b"".join(pieces):
    sys.exit(f"status {status}, echo {echo!r}")
print("echoed", len(echo), "bytes")
PY
