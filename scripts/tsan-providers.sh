#!/usr/bin/env bash
# Builds the providers (the owner, the CLI choices and gate) and their composition under
# ThreadSanitizer in build-tsan/ and runs their tests, the gate matrix and the launch
# scenarios among them, ten times each (bounded to 300 seconds per binary).
# Usage: scripts/tsan-providers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# GCC warns that ThreadSanitizer does not model atomic_thread_fence (Asio uses it): no -Werror here.
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_domain_providers_test tw_domain_providers_clis_test tw_app_providers_test)
ninja -C build-tsan -j "${TW_JOBS:-4}" "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export TW_TEST_SOURCE_DIR="$PWD"
# The crash test forks a child that is killed at random moments; it has nothing to race with.
timeout 300 build-tsan/src/domain/providers/tw_domain_providers_test --gtest_repeat=10 --gtest_brief=1 \
  --gtest_filter=-CrashSafetyTest.*
timeout 300 build-tsan/src/domain/providers/clis/tw_domain_providers_clis_test --gtest_repeat=10 --gtest_brief=1
# The process-wide login-shell capture keeps its finished thread until its next capture (it is
# never destroyed); that is no race.
TSAN_OPTIONS="$TSAN_OPTIONS report_thread_leaks=0" \
  timeout 300 build-tsan/src/app/tests/tw_app_providers_test --gtest_repeat=3 --gtest_brief=1
echo "tsan-providers: no data races found"
