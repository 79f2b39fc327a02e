#!/usr/bin/env bash
# Builds the Codex adapter under ThreadSanitizer in build-tsan/ and runs its tests (the fake
# app-server scenarios, turns, approvals and sign-in) several times, each run bounded to
# 300 seconds, so the lock order of pool, start, notification, state and run locks is
# checked on real threads. Usage: scripts/tsan-codex.sh [repeat count, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${1:-5}"
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
ninja -C build-tsan tw_platform_codex_test tw_codex_fake_relay
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The real CLI is left out: it adds time, not threads of ours.
timeout 300 build-tsan/src/platform/codex/tw_platform_codex_test --gtest_repeat="$repeat" --gtest_brief=1 \
  --gtest_filter='-*RealCodex*'
echo "tsan-codex: no data races found"
