# Unity builds (TW_UNITY): each target's sources under src/ compile in batches of 16, so a batch
# parses its headers and instantiates its templates once.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files include their
# sources by absolute path: ccache hashes a batch file's text, so a clone in another folder (CI's)
# would miss every batch. These include their sources relative to src/, which every target has on
# its include path, and read the same in every checkout.
#
# The files listed in cmake/unity_skip.txt compile on their own: their file-local names (helpers
# and fixtures in anonymous namespaces) clash with another file's of the same target once both are
# one translation unit. So do files with compile properties of their own.
# The files of one target share most of what they instantiate (a test program's fixtures, gMock's
# matchers and the records they compare; a library's own records and the services it calls):
# batches of 16 compile a sixth faster than batches of 8 in test programs, and a tenth to a sixth
# faster in the libraries that have more than 8 files (2026-12-20, one core each, alternating).
set(TW_UNITY_BATCH_SIZE 16)
# The checkout's root, from this file's place: the fuzz targets' project (fuzz/) batches the same
# sources from a source folder of its own.
get_filename_component(TW_UNITY_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(_tw_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tw_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Writes `text` to `path` only when it differs, so a reconfigure does not rebuild every batch.
function(_tw_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

function(_tw_unity_target t skip)
  get_target_property(srcs ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  set(kept)
  set(batched)
  foreach(s ${srcs})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${TW_UNITY_ROOT}/src ${abs})
    set(alone FALSE)
    if(NOT abs MATCHES "\\.cc$" OR rel MATCHES "^\\.\\./" OR "src/${rel}" IN_LIST skip)
      set(alone TRUE)
    else()
      foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
        get_source_file_property(value ${abs} TARGET_DIRECTORY ${t} ${prop})
        if(value)
          set(alone TRUE)
        endif()
      endforeach()
    endif()
    if(alone)
      list(APPEND kept ${abs})
    else()
      list(APPEND batched ${rel})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(size ${TW_UNITY_BATCH_SIZE})
  set(out_dir ${CMAKE_BINARY_DIR}/tw_unity/${t})
  set(n 0)
  set(index 0)
  set(text "")
  foreach(rel ${batched})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR index "${index} + 1")
    if(index EQUAL size)
      _tw_write_if_changed(${out_dir}/unity_${n}.cc "${text}")
      list(APPEND kept ${out_dir}/unity_${n}.cc)
      math(EXPR n "${n} + 1")
      set(index 0)
      set(text "")
    endif()
  endforeach()
  if(index GREATER 0)
    _tw_write_if_changed(${out_dir}/unity_${n}.cc "${text}")
    list(APPEND kept ${out_dir}/unity_${n}.cc)
  endif()
  set_property(TARGET ${t} PROPERTY SOURCES ${kept})
endfunction()

# tw_unity_target(target): batch one target's sources.
function(tw_unity_target t)
  file(STRINGS ${TW_UNITY_ROOT}/cmake/unity_skip.txt skip REGEX "^[^#]")
  _tw_unity_target(${t} "${skip}")
endfunction()

function(tw_unity_batches)
  if(NOT TW_UNITY)
    return()
  endif()
  file(STRINGS ${TW_UNITY_ROOT}/cmake/unity_skip.txt skip REGEX "^[^#]")
  _tw_targets_under(${CMAKE_SOURCE_DIR}/src targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY"
       OR type STREQUAL "OBJECT_LIBRARY")
      _tw_unity_target(${t} "${skip}")
    endif()
  endforeach()
endfunction()
