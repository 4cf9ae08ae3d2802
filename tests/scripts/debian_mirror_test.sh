#!/usr/bin/env bash
# The Debian mirror scripts/debian-mirror finds among apt sources of each
# shape: deb822 files, one-line lists, third-party and security entries,
# disabled entries, and none at all. apt reads the made-up sources through
# APT_CONFIG; the system's own stay untouched.
# Usage: debian_mirror_test.sh <scripts/debian-mirror>
set -uo pipefail
script="$1"
command -v apt-config >/dev/null || { echo "apt-config is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME EXPECTED: EXPECTED is the printed mirror, or "fail".
case_() {
  local name=$1 expected=$2 out status
  out="$(APT_CONFIG="$work/apt.conf" MARNEL_OS_RELEASE="$work/os-release" "$script" 2>"$work/err")"
  status=$?
  if [[ $expected == fail ]]; then
    if ((status != 1)) || [[ -n $out ]] || ! grep -q "no Debian entry" "$work/err"; then
      echo "FAIL $name: expected a refusal, got status $status, '$out', $(cat "$work/err")"
      failures=$((failures + 1))
      return
    fi
  elif ((status != 0)) || [[ $out != "$expected" ]]; then
    echo "FAIL $name: expected '$expected', got status $status, '$out', $(cat "$work/err")"
    failures=$((failures + 1))
    return
  fi
  echo "ok   $name"
}

# fresh: an empty apt configuration for the next case.
fresh() {
  rm -rf "$work/etc"
  mkdir -p "$work/etc/sources.list.d" "$work/etc/apt.conf.d" "$work/etc/preferences.d"
  printf 'Dir::Etc "%s/etc";\n' "$work" > "$work/apt.conf"
  printf 'NAME="Debian GNU/Linux"\nVERSION_CODENAME=bookworm\n' > "$work/os-release"
}

fresh
cat > "$work/etc/sources.list.d/debian.sources" <<'S'
Types: deb
# a comment inside the entry
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://mirror.example/debian/ http://second.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
S
# Sorted first, and signed by another keyring.
cat > "$work/etc/sources.list.d/a-vendor.sources" <<'S'
Types: deb
URIs: https://vendor.example/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
S
case_ "deb822: the Debian entry, not security, not another keyring's" "http://mirror.example/debian"

fresh
cat > "$work/etc/sources.list.d/debian.sources" <<'S'
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main
Enabled: no
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
S
case_ "deb822: a disabled entry is passed over; no keyring but the release's suite" "http://mirror.example/debian"

fresh
cat > "$work/etc/sources.list" <<'S'
# deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb http://security.example/debian-security bookworm-security main
deb http://llvm.example/bookworm/ llvm-toolchain-bookworm-22 main
deb http://mirror.example/debian bookworm main non-free-firmware
S
case_ "one-line list: the release's suite with main" "http://mirror.example/debian"

fresh
cat > "$work/etc/sources.list.d/debian.list" <<'S'
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian/ stable main
S
case_ "one-line list with options: a Debian keyring" "http://mirror.example/debian"

fresh
cat > "$work/etc/sources.list" <<'S'
deb http://mirror.example/debian bookworm contrib
deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.example/debian bookworm main
S
cat > "$work/etc/sources.list.d/debian.sources" <<'S'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
S
case_ "no Debian entry: refused" fail

fresh
case_ "no sources at all: refused" fail

((failures == 0))
