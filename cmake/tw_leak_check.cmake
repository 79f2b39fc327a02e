# Every test program runs under tools/testing/leak-check.sh: in a pid namespace of its own, so
# that a test sweeping what ended instances left sees only its own processes, and failed when
# it leaves a process running after it ended. gtest_discover_tests runs a target's tests (and
# its test listing) through the target's CROSSCOMPILING_EMULATOR, so that is where the check
# goes in.
function(tw_leak_check target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/testing/leak-check.sh)
endfunction()
