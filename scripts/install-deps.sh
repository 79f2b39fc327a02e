#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
#   install-deps.sh          the build, the tests and their tooling (scripts/test.sh)
#   install-deps.sh --run    only what building and running the application need (scripts/run.sh);
#                            the three CLIs come from Settings, inside the application
#   install-deps.sh --bench  the tests' set and the tools only the benchmarks (bench/) use
#   --list after any         prints the Debian packages of that set, one a line, and installs nothing
#   --no-test-npm            all but the tests' npm folder (tools/npm), which scripts/test.sh
#                            installs itself, beside the build
# Idempotent: packages already present are skipped, so a second run is quick. No package it
# installs is left with a service enabled or running (a web server's package starts one on port
# 80): services are refused their start during the install and disabled after it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=all
list=false
test_npm=true
for arg in "$@"; do
  case "$arg" in
    --run) mode=run ;;
    --bench) mode=bench ;;
    --list) list=true ;;
    --no-test-npm) test_npm=false ;;
    *) echo "usage: install-deps.sh [--run|--bench] [--list] [--no-test-npm]" >&2; exit 2 ;;
  esac
done

# Configuring the project needs GoogleTest even for the application alone. At run time the
# application calls curl (the CLIs' install scripts, from Settings) and xdg-open (links, files
# and folders), which a bare Debian lacks.
APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libre2-dev libutf8proc-dev libhowardhinnant-date-dev tzdata libargon2-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev zlib1g-dev
  libcmark-dev media-types libbz2-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev libfmt-dev dbus
  curl xdg-utils
)
if [ "$mode" != run ]; then
  APT_PACKAGES+=(
    clang libclang-rt-14-dev clang-format
    chromium ripgrep sqlite3 jq libarchive-tools unzip rsync
    xvfb xauth xdotool faketime
    bzip2 python3 python3-onnx python3-numpy
    espeak-ng sox
  )
fi
# The peers the benchmarks measure against: a web server and a load generator.
if [ "$mode" = bench ]; then APT_PACKAGES+=(nginx-light wrk); fi

if $list; then
  printf '%s\n' "${APT_PACKAGES[@]}"
  exit 0
fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# npm, to install the npm folders below: the machine image may carry its own Node.js build (which
# conflicts with Debian's npm package); take Debian's only when no npm is on the PATH. Debian 12's
# Node (18) only runs npm: the web UI is built with the Node that tools/npm-build pins.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

# The services enabled now, one unit a line; nothing where systemd is not installed.
enabled_units() {
  if command -v systemctl >/dev/null 2>&1; then
    systemctl list-unit-files --state=enabled --no-legend 2>/dev/null | awk '{print $1}' | sort
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  before="$(enabled_units)"
  # What a package's install starts, invoke-rc.d asks policy-rc.d about first: exit 101 refuses.
  # A machine's own policy (a container's) stays as it is.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=true
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if $own_policy; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
  # A unit the install enabled would start at the next boot: disabled (and stopped, should one
  # have started all the same).
  while read -r unit; do
    [ -n "$unit" ] || continue
    echo "install-deps: disabling $unit, which the install enabled"
    $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then $SUDO systemctl stop "$unit" >/dev/null 2>&1 || true; fi
  done < <(comm -13 <(printf '%s\n' "$before") <(enabled_units))
fi

# npm folders, each pinned by its lock file: tools/npm-build (the Node the web UI is built with,
# the package the token vocabulary is built from, the speech library), frontend (the web UI's Vite and TypeScript) and, for the tests only, tools/npm
# (the three CLIs, the MCP conformance suite, playwright: over a gigabyte). npm-folder.sh runs
# npm ci, or links in the tree an earlier npm ci made of the same lock file.
bash "$here/scripts/npm-folder.sh" "$here/tools/npm-build"
bash "$here/scripts/npm-folder.sh" "$here/frontend"
if [ "$mode" != run ] && $test_npm; then bash "$here/scripts/npm-folder.sh" "$here/tools/npm"; fi
echo "install-deps: done"
