#!/usr/bin/env bash
# Builds the Agents domain and the per-Profile runtime set under ThreadSanitizer in build-tsan/
# and runs their concurrent tests (racing saves, notices on the Profiles gate) 20 times, each
# binary bounded to 120 seconds. Usage: scripts/tsan-agents.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_domain_agents_test tw_app_profile_runtimes_test)
ninja -C build-tsan -j4 "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The crash tests fork and are left out.
timeout 120 build-tsan/src/domain/agents/tw_domain_agents_test --gtest_repeat=20 --gtest_brief=1 \
  --gtest_filter='Owner*:AssistantOwner*:Editor*'
timeout 120 build-tsan/src/app/tw_app_profile_runtimes_test --gtest_repeat=20 --gtest_brief=1
echo "tsan-agents: no data races found"
