#!/usr/bin/env bash
# Builds the Claude Code adapter under ThreadSanitizer in build-tsan/ and runs the tests of its
# control channel and of whole turns through a fake CLI (with control requests, cancels and
# abandoned pipes), each run bounded to 300 seconds. Usage: scripts/tsan-claude.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
ninja -C build-tsan -j4 tw_platform_claude_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export TW_TEST_SOURCE_DIR="$PWD"
bin=build-tsan/src/platform/claude/tw_platform_claude_test
timeout 300 "$bin" --gtest_filter='ControlChannelTest.*' --gtest_repeat=30 --gtest_brief=1
timeout 300 "$bin" --gtest_filter='InvokerTest.AnswersPermissionsAndQuestionsOnTheControlChannel:InvokerTest.Cancel*:InvokerTest.OutputLeftOpen*:InvokerTest.TimeOuts' --gtest_repeat=3 --gtest_brief=1
timeout 300 "$bin" --gtest_filter='RealClaudeTest.*' --gtest_brief=1
echo "tsan-claude: no data races found"
