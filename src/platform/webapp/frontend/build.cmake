# cmake -DNODE=... -DFRONTEND_DIR=... -DINPUTS=... -DAPI=... -DTSCONFIG=... -DDIST=... -DPACK=...
#       -DPACK_TOOL=... [-DREUSE_DIR=...] -P build.cmake
#
# Builds the packed web UI: the type check (tsc) and the Vite build, both under NODE, then
# PACK_TOOL packs DIST into PACK. INPUTS is a file listing the frontend's inputs, one path a line,
# relative to FRONTEND_DIR.
#
# With REUSE_DIR, packs are kept there by a digest of everything the build reads (each input's
# path and content, the service declarations, the type check's settings, Node's version and this
# script), so a build folder that meets inputs some other folder already built (a second clone,
# CI's fresh folder) copies that pack instead of running tsc and Vite again. A failed build keeps
# nothing, so its verdict is never reused.
cmake_minimum_required(VERSION 3.25)
foreach(var NODE FRONTEND_DIR INPUTS API TSCONFIG DIST PACK PACK_TOOL)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "web UI build: ${var} is not given")
  endif()
endforeach()

# Node answers the version first: a Node that does not run (or the wrong one) stops the build with
# its own words before the type check prints pages of confusing errors.
execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE node_status ERROR_VARIABLE node_error)
if(NOT node_status EQUAL 0)
  message(FATAL_ERROR "web UI build: ${NODE} does not run (${node_status}): ${node_error}")
endif()

set(key "tarnwick web UI\n")
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} h)
string(APPEND key "script ${h}\nnode ${node_version}\n")
file(STRINGS ${INPUTS} inputs)
list(SORT inputs)
foreach(rel IN LISTS inputs)
  file(SHA256 ${FRONTEND_DIR}/${rel} h)
  string(APPEND key "${rel} ${h}\n")
endforeach()
file(SHA256 ${API} h)
string(APPEND key "declarations ${h}\n")
# The type check's settings name this checkout's and this build folder's paths; the digest takes
# them out, so two folders of one commit agree.
file(READ ${TSCONFIG} tsconfig)
get_filename_component(api_root ${API} DIRECTORY)  # <generated>/src/generated
get_filename_component(api_root ${api_root} DIRECTORY)
get_filename_component(api_root ${api_root} DIRECTORY)
string(REPLACE "${FRONTEND_DIR}" "<frontend>" tsconfig "${tsconfig}")
string(REPLACE "${api_root}" "<generated>" tsconfig "${tsconfig}")
string(APPEND key "tsconfig ${tsconfig}\n")
string(SHA256 digest "${key}")

if(DEFINED REUSE_DIR AND NOT REUSE_DIR STREQUAL "")
  set(kept ${REUSE_DIR}/${digest}.pack)
  if(EXISTS ${kept})
    file(COPY_FILE ${kept} ${PACK}.tmp)
    file(RENAME ${PACK}.tmp ${PACK})
    file(TOUCH_NOCREATE ${kept})  # recently used: the pruning below keeps it
    message(STATUS "web UI: reused the build of the same inputs (${digest})")
    return()
  endif()
endif()
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "web UI build: ${what} failed (${status})")
  endif()
endfunction()
run("the type check" ${NODE} ${FRONTEND_DIR}/node_modules/typescript/bin/tsc --noEmit -p ${TSCONFIG})
run("the Vite build" ${NODE} ${FRONTEND_DIR}/node_modules/vite/bin/vite.js build --logLevel warn --outDir ${DIST})
run("packing" ${PACK_TOOL} ${PACK}.tmp ${DIST})
file(RENAME ${PACK}.tmp ${PACK})

if(DEFINED REUSE_DIR AND NOT REUSE_DIR STREQUAL "")
  file(MAKE_DIRECTORY ${REUSE_DIR})
  # Written under a name of its own and renamed: two builds of the same inputs at once each write
  # a whole pack, and a reader never sees half of one.
  string(RANDOM LENGTH 12 tag)
  file(COPY_FILE ${PACK} ${kept}.${tag}.tmp)
  file(RENAME ${kept}.${tag}.tmp ${kept})
  # The 20 packs used last are kept, each about as large as the web UI.
  file(GLOB packs ${REUSE_DIR}/*.pack)
  list(LENGTH packs count)
  if(count GREATER 20)
    set(dated "")
    foreach(p IN LISTS packs)
      file(TIMESTAMP ${p} t "%s")
      string(LENGTH "${t}" n)
      while(n LESS 12)
        string(PREPEND t "0")
        math(EXPR n "${n} + 1")
      endwhile()
      list(APPEND dated "${t}|${p}")
    endforeach()
    list(SORT dated ORDER DESCENDING)
    list(SUBLIST dated 20 -1 old)
    foreach(entry IN LISTS old)
      string(REGEX REPLACE "^[0-9]+\\|" "" p "${entry}")
      file(REMOVE ${p})
    endforeach()
  endif()
endif()
message(STATUS "web UI: built (${digest})")
