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
      add_executable(${group})
      target_link_libraries(${group} PRIVATE tw_base_testing GTest::gmock_main tw_warnings)
      gtest_discover_tests(${group} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
        PROPERTIES ENVIRONMENT "TW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
          ENVIRONMENT_MODIFICATION "TW_TEST_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
    endif()
    target_sources(${group} PRIVATE ${A_TEST_SRCS})
    target_link_libraries(${group} PRIVATE ${name} ${A_TEST_DEPS})
  elseif(A_TEST_SRCS)
    add_executable(${name}_test ${A_TEST_SRCS})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS} tw_base_testing GTest::gmock_main tw_warnings)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES ENVIRONMENT "TW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
        ENVIRONMENT_MODIFICATION "TW_TEST_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endif()
endfunction()
