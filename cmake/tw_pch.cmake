# Shared precompiled headers. The standard library in C++20 mode, the base vocabulary, fmt and (for
# tests) GoogleTest are most of what every translation unit parses: 1.4 MB of preprocessed text for
# base/error.h alone. Two donor targets compile them once; each library and test executable reuses
# the donor's header, so its own files parse only what is theirs.
#
# A reused header is only valid with the donor's compile flags; g++ checks that (-Winvalid-pch),
# and the few targets with flags of their own (GTK's -pthread -msse) get none.
option(TW_PCH "Use the shared precompiled headers" ON)

set(TW_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  [["base/error.h"]] [["base/result.h"]] [["base/format.h"]] [["base/json.h"]] [["base/context.h"]]
  [["base/sync.h"]] [["base/log.h"]] [["base/strings.h"]] [["base/clock.h"]])

if(TW_PCH)
  # g++ 12 loses the system-header mark of code inlined from a precompiled header, so its
  # middle-end checks report in the standard library's own string code: the known false
  # -Warray-bounds / -Wstringop-* / -Wrestrict of std::string. Those four stay off here.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tw_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
      -Wno-restrict)
  endif()
  # fmt's shared-library mode is part of the header's flags; a unit that does not link fmt itself
  # (platform/digest) would otherwise not match them.
  if(TW_FMT STREQUAL "fmt::fmt")
    add_compile_definitions(FMT_SHARED)
  endif()
  add_library(tw_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cc)
  target_link_libraries(tw_pch PRIVATE ${TW_FMT} Threads::Threads tw_warnings)
  target_precompile_headers(tw_pch PRIVATE ${TW_PCH_HEADERS})

  add_library(tw_pch_test STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cc)
  target_link_libraries(tw_pch_test PRIVATE ${TW_FMT} Threads::Threads GTest::gmock tw_warnings)
  target_precompile_headers(tw_pch_test PRIVATE ${TW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
    [["base/testing/matchers.h"]] [["base/testing/temp_dir.h"]])
  # The donors' compiles write the checksum ccache keys the headers' users on (see pch/compile.sh).
  if(TW_CCACHE)
    set_target_properties(tw_pch tw_pch_test PROPERTIES
      CXX_COMPILER_LAUNCHER "bash;${CMAKE_CURRENT_LIST_DIR}/pch/compile.sh;${CMAKE_SOURCE_DIR};${TW_CCACHE}")
  endif()
endif()

# tw_reuse_pch(target donor): give target the donor's header unless its flags differ from the
# donor's (compile options or definitions of its own, directly or through what it links).
function(tw_reuse_pch target donor)
  if(NOT TW_PCH OR TW_SANITIZE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(existing ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(existing)
    return()
  endif()
  get_target_property(no_pch ${target} TW_NO_PCH)
  if(no_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# Every test executable is registered through gtest_discover_tests; this wrapper adds what all of
# them share:
# - the display fixture: one Xvfb for the whole ctest run, started before the first test that
#   needs it and ended after the last (platform/webapp/gui/testing finds it through a file);
# - for the page and real-CLI tests (each runs a WebKit window or chromium, or a whole CLI), one
#   processor and one of the run's "windows" (ctest's resources): they wait on the page or the
#   CLI most of the time (alone on two cores, 0.2 to 0.7 of one core on average), so a short test
#   runs beside each, while the windows, one per two cores, keep no more of them at once than
#   when each took two processors. scripts/test.sh writes the resource file; by hand, run
#   ctest in the build folder with ctest-resources.json as its resource file. Unless the caller
#   gave PROCESSORS itself (tests that mostly wait, see tw_test_executable);
# - the shared precompiled test header;
# - the leak check (cmake/tw_leak_check.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/tw_leak_check.cmake)
function(gtest_discover_tests target)
  set(extra FIXTURES_REQUIRED tw_display)
  set(args ${ARGN})
  if((target MATCHES "(_page|_real|_real_dialogs|_window|_pipeline)_test$" OR target STREQUAL "tw_app_test")
     AND NOT "PROCESSORS" IN_LIST args)
    list(APPEND extra PROCESSORS 1 RESOURCE_GROUPS windows:1)
    # Started before the ordinary tests (COST 10; a fresh build folder has no timings yet): the
    # windows' tests are the run's longest chain, and the short tests fill the processors beside
    # it; started last, in the order they were declared, they would run one after another with
    # nothing left beside them. A higher COST of the caller's (the real-CLI programs) stays.
    list(FIND args COST cost_at)
    if(cost_at EQUAL -1)
      list(APPEND extra COST 30)
    else()
      math(EXPR value_at "${cost_at} + 1")
      list(GET args ${value_at} cost)
      if(cost LESS 30)
        list(REMOVE_AT args ${value_at})
        list(INSERT args ${value_at} 30)
      endif()
    endif()
  endif()
  list(FIND args PROPERTIES at)
  if(at EQUAL -1)
    list(APPEND args PROPERTIES ${extra})
  else()
    math(EXPR after "${at} + 1")
    list(INSERT args ${after} ${extra})
  endif()
  tw_leak_check(${target})
  _gtest_discover_tests(${target} ${args})
  tw_reuse_pch(${target} tw_pch_test)
endfunction()
