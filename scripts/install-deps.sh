#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang lld libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev libssl-dev libcurl4-openssl-dev libsqlite3-dev
  libre2-dev libutf8proc-dev libhowardhinnant-date-dev tzdata
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev zlib1g-dev
  libcmark-dev media-types
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev
  chromium wrk nginx-light ripgrep sqlite3 jq libarchive-tools
  xvfb xauth libfmt-dev clang-format
  dbus xdotool
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Node.js and npm: the machine image may carry its own Node.js build (which conflicts with
# Debian's npm package); take Debian's only when no npm is on the PATH.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages used at build time and by the tests live in tools/npm, pinned by its lock file.
if [ -f "$here/tools/npm/package.json" ]; then
  if [ ! -d "$here/tools/npm/node_modules" ] || [ "$here/tools/npm/package-lock.json" -nt "$here/tools/npm/node_modules" ]; then
    (cd "$here/tools/npm" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$here/tools/npm/node_modules"
  fi
fi
# The web UI's build tools (Vite, TypeScript), pinned by frontend/package-lock.json.
if [ -f "$here/frontend/package.json" ]; then
  if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules" ]; then
    (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$here/frontend/node_modules"
  fi
fi
echo "install-deps: done"
