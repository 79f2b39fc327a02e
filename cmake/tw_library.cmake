# tw_library(name SRCS ... [DEPS ...] [PRIVATE_DEPS ...] [TEST_SRCS ...] [TEST_DEPS ...]
#            [TEST_GROUP group] [TESTONLY])
#
# One folder is one library. DEPS are the libraries whose headers this one's headers
# include; PRIVATE_DEPS are used by its .cc files only. TEST_SRCS become one test
# executable, <name>_test, registered with ctest. With TEST_GROUP they join the executable
# <group>_test that several small libraries share: one link instead of one each.
function(tw_library name)
  cmake_parse_arguments(A "TESTONLY" "TEST_GROUP" "SRCS;DEPS;PRIVATE_DEPS;TEST_SRCS;TEST_DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${name} STATIC ${A_SRCS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} tw_warnings)
    tw_reuse_pch(${name} tw_pch)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(A_TEST_SRCS AND A_TEST_GROUP)
    set(group ${A_TEST_GROUP}_test)
    if(NOT TARGET ${group})
      tw_test_executable(${group})
    endif()
    target_sources(${group} PRIVATE ${A_TEST_SRCS})
    target_link_libraries(${group} PRIVATE ${name} ${A_TEST_DEPS})
  elseif(A_TEST_SRCS)
    tw_test_executable(${name}_test SRCS ${A_TEST_SRCS} DEPS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# tw_test_executable(name [SRCS ...] [DEPS ...] [TIMEOUT seconds] [WAITS] [SERIAL gtest-filter])
#
# A GoogleTest program beyond a library's own tests (page tests in the real window, programs
# that run real CLIs or helpers): it links DEPS, the test helpers and gmock's main, has the
# source and build folders in its environment (TW_TEST_SOURCE_DIR, TW_TEST_BINARY_DIR, as the
# page harness and the test helpers read them), and is discovered by ctest at test time.
# TIMEOUT raises ctest's limit for the tests that run real CLIs.
#
# These tests take seconds each (a window, a browser, a real CLI or program), the libraries'
# own tests milliseconds. A fresh build folder has no timings yet, so ctest would start tests in
# the order they were declared and leave the slowest for last, one after another; the COST
# makes it start these first, the real-CLI ones before all others, so the short tests fill the
# gaps around them.
#
# WAITS marks a program whose tests spend most of their time waiting on the real clock (a
# scheduler's checks a minute apart), not working: each takes one processor instead of the two
# of the page and real-CLI tests, and they take turns (a resource lock), so that on a small
# machine two of them never hold every ctest slot while they sleep.
function(tw_test_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WAITS" "TIMEOUT;SERIAL" "SRCS;DEPS")
  add_executable(${name} ${arg_SRCS})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} tw_base_testing GTest::gmock_main tw_warnings)
  set(props ENVIRONMENT "TW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "TW_TEST_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  if(arg_TIMEOUT)
    list(APPEND props TIMEOUT ${arg_TIMEOUT} COST 60)
  else()
    list(APPEND props COST 10)
  endif()
  if(arg_WAITS)
    list(APPEND props PROCESSORS 1 RESOURCE_LOCK ${name})
  endif()
  # SERIAL: the tests (a gtest filter) that type into a window through the display's focus, which
  # a window of a test running beside them on the shared display can take. They run alone; the
  # program's other tests as usual.
  set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
  if(arg_SERIAL)
    gtest_discover_tests(${name} ${discover} TEST_FILTER "${arg_SERIAL}" PROPERTIES ${props} RUN_SERIAL TRUE)
    gtest_discover_tests(${name} ${discover} TEST_FILTER "-${arg_SERIAL}" PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} ${discover} PROPERTIES ${props})
  endif()
endfunction()
