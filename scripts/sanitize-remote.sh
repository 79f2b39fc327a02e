#!/usr/bin/env bash
# Builds the HTTP server (plain and TLS), the remote-access login and the remote browser's stack
# under ThreadSanitizer in build-tsan/ and under AddressSanitizer in build-asan/, and runs their
# tests (kept-alive TLS connections mixing refused and accepted calls, websocket upgrades refused,
# failing and accepted, clients leaving at once among them), each binary bounded in time (the
# remote-access tests take 5 to 6 minutes under ThreadSanitizer on a loaded machine).
# Usage: scripts/sanitize-remote.sh [thread|address]   (both when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(tw_platform_http_test tw_domain_remoteaccess_test tw_platform_webapp_browser_test
  tw_platform_webapp_tailnet_test)
run() {
  local dir=$1 bound=${2:-300}
  timeout "$bound" "$dir"/src/platform/http/tw_platform_http_test --gtest_brief=1
  timeout "$bound" "$dir"/src/domain/remoteaccess/tw_domain_remoteaccess_test --gtest_brief=1
  timeout "$bound" "$dir"/src/platform/webapp/browser/tw_platform_webapp_browser_test --gtest_brief=1
  # The real browser's test needs Chromium, which CI does not have; it skips itself without.
  timeout "$bound" "$dir"/src/platform/webapp/tailnet/tw_platform_webapp_tailnet_test --gtest_brief=1
  # The stress of remote browsers again, as its interleavings differ from run to run.
  timeout "$bound" "$dir"/src/platform/http/tw_platform_http_test --gtest_brief=1 --gtest_repeat=3 \
    --gtest_filter='*TLSBrowsers*:*FailedWebSocketHandshake*'
}
sanitizers=("$@")
[[ ${#sanitizers[@]} -gt 0 ]] || sanitizers=(thread address)
for sanitizer in "${sanitizers[@]}"; do
  case $sanitizer in
    thread) dir=build-tsan ;;
    address) dir=build-asan ;;
    *) echo "sanitize-remote: unknown sanitizer $sanitizer" >&2 && exit 2 ;;
  esac
  # Unity batches and line tables only: a third of the build's time, and the reports keep their
  # functions, files and lines.
  cmake -S . -B "$dir" -G Ninja -DTW_SANITIZE="$sanitizer" -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF -DTW_UNITY=ON \
    -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
  ninja -C "$dir" -j"${TW_JOBS:-3}" "${targets[@]}"
  if [[ $sanitizer == thread ]]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" run "$dir" 900
  else
    ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}" run "$dir"
  fi
  echo "sanitize-remote: $sanitizer sanitizer clean"
done
