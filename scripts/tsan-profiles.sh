#!/usr/bin/env bash
# Builds the Profiles gate, registry and runtime cache, and the per-Profile runtime set, under
# ThreadSanitizer in build-tsan/ and runs their tests 20 times, each binary bounded to 120
# seconds. Usage: scripts/tsan-profiles.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_domain_profiles_test tw_domain_profiles_runtimehost_test tw_app_profile_runtimes_test)
ninja -C build-tsan "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The gate's rules, the edits that wait on it, and updates with their cancel racing the install;
# the crash tests fork and are left out.
timeout 120 build-tsan/src/domain/profiles/tw_domain_profiles_test --gtest_repeat=20 --gtest_brief=1 \
  --gtest_filter='Gate*:Edit*:Remov*:UpdateApply*:-*Killed*'
timeout 120 build-tsan/src/domain/profiles/runtimehost/tw_domain_profiles_runtimehost_test --gtest_repeat=20 --gtest_brief=1
timeout 120 build-tsan/src/app/tw_app_profile_runtimes_test --gtest_repeat=20 --gtest_brief=1
echo "tsan-profiles: no data races found"
