#!/usr/bin/env bash
# Builds the desktop lifecycle and its UI service under ThreadSanitizer in build-tsan/ and runs
# their tests, each bounded to 120 seconds. Usage: scripts/tsan-lifecycle.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_domain_desktoplifecycle_test tw_domain_desktoplifecycle_ui_test)
ninja -C build-tsan "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
timeout 120 build-tsan/src/domain/desktoplifecycle/tw_domain_desktoplifecycle_test --gtest_repeat=20 --gtest_brief=1
timeout 120 build-tsan/src/domain/desktoplifecycle/ui/tw_domain_desktoplifecycle_ui_test --gtest_brief=1
echo "tsan-lifecycle: no data races found"
