#!/usr/bin/env bash
# Builds the agent tool host and the MCP layer under ThreadSanitizer in build-tsan/ and runs
# their tests (the binding races among them) repeatedly, each run bounded to 300 seconds.
# Usage: scripts/tsan-toolhost.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_domain_toolhost_test tw_platform_mcp_test)
ninja -C build-tsan -j"${TW_JOBS:-4}" "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export TW_TEST_SOURCE_DIR="$PWD"  # the real CLIs' tests find tools/npm through it
timeout 300 build-tsan/src/domain/toolhost/tw_domain_toolhost_test --gtest_filter='Host*' --gtest_repeat=20 --gtest_brief=1
# The real CLIs' tests start the process-wide login-shell capture, which keeps its finished
# thread until its next capture (it is never destroyed); that is no race.
TSAN_OPTIONS="$TSAN_OPTIONS report_thread_leaks=0" \
  timeout 300 build-tsan/src/domain/toolhost/tw_domain_toolhost_test --gtest_filter='-Host*:*Peer*' --gtest_brief=1
timeout 300 build-tsan/src/platform/mcp/tw_platform_mcp_test --gtest_brief=1
echo "tsan-toolhost: no data races found"
