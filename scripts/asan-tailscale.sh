#!/usr/bin/env bash
# Builds the tailnet node, its owner and the Tailscale UI service under AddressSanitizer in
# build-asan/ and runs their tests (certificate requests racing reconnects among them), each
# bounded to 300 seconds. Usage: scripts/asan-tailscale.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -G Ninja -DTW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DTW_WERROR=OFF >/dev/null
targets=(tw_platform_tailscale_test tw_domain_tailscale_test tw_domain_tailscale_ui_test)
ninja -C build-asan "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
timeout 300 build-asan/src/platform/tailscale/tw_platform_tailscale_test --gtest_brief=1
timeout 300 build-asan/src/domain/tailscale/tw_domain_tailscale_test --gtest_repeat=5 --gtest_brief=1
timeout 300 build-asan/src/domain/tailscale/ui/tw_domain_tailscale_ui_test --gtest_brief=1
echo "asan-tailscale: no memory errors found"
