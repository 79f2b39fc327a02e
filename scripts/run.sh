#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it.
# The build is build-run/, a folder of its own with the default RelWithDebInfo flags: the tests'
# build (build/, scripts/test.sh) is made with flags of its own, and one folder shared by both
# would rebuild everything at each switch and keep whichever flags configured it last.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh --run
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-run --target tarnwick tarnwick-voice
exec ./build-run/src/app/tarnwick "$@"
