#!/usr/bin/env bash
# Builds the memory Store under ThreadSanitizer in build-tsan/ and runs its concurrency tests
# (appends, entity updates, reindexing, rebuilds, repairs and reads on many threads) and the
# repair tests, each binary bounded to 300 seconds. Usage: scripts/tsan-memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
ninja -C build-tsan tw_domain_memory_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
timeout 300 build-tsan/src/domain/memory/tw_domain_memory_test --gtest_brief=1 --gtest_repeat=10 \
  --gtest_filter='*Concurrent*:*TwoReaders*:*FailedRebuild*:*IndexDeleted*'
echo "tsan-memory: no data races found"
