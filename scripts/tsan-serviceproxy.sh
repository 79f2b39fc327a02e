#!/usr/bin/env bash
# Builds the HTTP server, the Service proxy and the web gateway under ThreadSanitizer in
# build-tsan/ and runs the proxy's tests (streamed uploads, pooled upstream connections,
# websockets, Close), the server's streamed-body tests and the gateway's forwarder tests, each
# binary bounded to 300 seconds. Usage: scripts/tsan-serviceproxy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
ninja -C build-tsan tw_platform_serviceproxy_test tw_platform_http_test tw_domain_services_web_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
timeout 300 build-tsan/src/platform/serviceproxy/tw_platform_serviceproxy_test --gtest_brief=1 --gtest_repeat=3 \
  --gtest_filter='-*AnswersWrittenInParts*'
# Its 1 GiB answers go through both forwarders: once is enough.
timeout 300 build-tsan/src/platform/serviceproxy/tw_platform_serviceproxy_test --gtest_brief=1 \
  --gtest_filter='*AnswersWrittenInParts*'
timeout 300 build-tsan/src/platform/http/tw_platform_http_test --gtest_brief=1 --gtest_repeat=5 \
  --gtest_filter='*Streamed*:*Inline*:*Pipelined*'
timeout 300 build-tsan/src/domain/services/web/tw_domain_services_web_test --gtest_brief=1 \
  --gtest_filter='*LocalForwarder*:*Websockets*'
echo "tsan-serviceproxy: no data races found"
