#!/usr/bin/env bash
# Builds the Tasks domain under ThreadSanitizer in build-tsan/ and runs its concurrent tests
# (cancel against completion, Stop against the wake timer, a flush against a run's end, the
# scheduler loop and the Owner's listeners) 20 times, bounded to 600 seconds.
# Usage: scripts/tsan-tasks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
ninja -C build-tsan -j"${TW_JOBS:-4}" tw_domain_tasks_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The crash tests fork and the real-CLI tests run outside programs; both are left out.
timeout 600 build-tsan/src/domain/tasks/tw_domain_tasks_test --gtest_repeat=20 --gtest_brief=1 \
  --gtest_filter='RunnerRace*:RunnerTest.*:SchedulerLoop*:OwnerLifecycle*:OwnerNotice*:-*Crash*:*Real*:*Orphan*'
echo "tsan-tasks: no data races found"
