#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
#   install-deps.sh        everything: the build, the tests and their tooling (scripts/test.sh)
#   install-deps.sh --run  only what building and running the application need (scripts/run.sh);
#                          the three CLIs come from Settings, inside the application
#   --list after either    prints the Debian packages of that set, one a line, and installs nothing
#   --no-test-npm          all but the tests' npm folder (tools/npm), which scripts/test.sh
#                          installs itself, beside the build
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode=all
list=false
test_npm=true
for arg in "$@"; do
  case "$arg" in
    --run) mode=run ;;
    --list) list=true ;;
    --no-test-npm) test_npm=false ;;
    *) echo "usage: install-deps.sh [--run] [--list] [--no-test-npm]" >&2; exit 2 ;;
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
if [ "$mode" = all ]; then
  APT_PACKAGES+=(
    clang libclang-rt-14-dev clang-format
    chromium wrk nginx-light ripgrep sqlite3 jq libarchive-tools rsync
    xvfb xauth xdotool faketime
    bzip2 python3 python3-onnx python3-numpy
    espeak-ng sox
  )
fi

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

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm folders, each pinned by its lock file: tools/npm-build (the Node the web UI is built with,
# the package the token vocabulary is built from, the speech library), frontend (the web UI's Vite and TypeScript) and, for the tests only, tools/npm
# (the three CLIs, the MCP conformance suite, playwright: over a gigabyte). npm-folder.sh runs
# npm ci, or links in the tree an earlier npm ci made of the same lock file.
bash "$here/scripts/npm-folder.sh" "$here/tools/npm-build"
bash "$here/scripts/npm-folder.sh" "$here/frontend"
if [ "$mode" = all ] && $test_npm; then bash "$here/scripts/npm-folder.sh" "$here/tools/npm"; fi
echo "install-deps: done"
