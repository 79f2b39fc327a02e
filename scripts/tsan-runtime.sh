#!/usr/bin/env bash
# Builds the Agent runtime under ThreadSanitizer in build-tsan/ and runs its tests (admission
# with real threads, deletion racing unadmitted Store calls) 20 times, bounded to 120 seconds.
# Usage: scripts/tsan-runtime.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
targets=(tw_domain_agents_runtime_test)
ninja -C build-tsan -j4 "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
timeout 120 build-tsan/src/domain/agents/runtime/tw_domain_agents_runtime_test --gtest_repeat=20 --gtest_brief=1
echo "tsan-runtime: no data races found"
