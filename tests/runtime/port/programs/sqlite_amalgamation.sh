#!/bin/sh
# Makes sqlite's single-file sources (sqlite3.c, sqlite3.h and the shell's
# shell.c) from its source tree, as its own build does: configure, then the
# make targets that generate them (they need tclsh).
# Usage: sqlite_amalgamation.sh <source tree> <work folder> <host C compiler>
set -e
source="$(cd "$1" && pwd)" work="$2" cc="$3"
mkdir -p "$work"
cd "$work"
CC="$cc" "$source/configure" --disable-tcl > configure.log 2>&1 || { cat configure.log; exit 1; }
make sqlite3.c shell.c > make.log 2>&1 || { tail -20 make.log; exit 1; }
