# Sourced by the shell tests: the shell side of base::testing::MissingTool. A test that cannot run
# because a tool it needs is missing skips (status 77, ctest's SKIP_RETURN_CODE) on a developer's
# machine; where the CI variable is "true", every tool the tests use is installed, so it fails.
#   missing_tool "clang++ is not installed"
missing_tool() {
  if [ "${CI:-}" = true ]; then
    echo "$1 (CI=true, where every tool the tests use is installed)" >&2
    exit 1
  fi
  echo "$1: skipped" >&2
  exit 77
}
